// The hook reply that hands messages to the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pelk/message.h"

namespace pelk {

/// The host takes additionalContext up to this many characters, counted as
/// a JavaScript string's length: in UTF-16 code units, two for a character
/// beyond U+FFFF. A longer one goes to a file and the agent sees only a
/// preview, so a reply never carries more. That count is never below the
/// code-point count, so this budget keeps within both.
inline constexpr std::size_t kContextLimit = 10'000;

/// Whether the host takes additionalContext from a hook run at the event
/// `event_name` (a payload's hook_event_name, compared exactly). The host
/// rejects a hookSpecificOutput at any other event, which would lose every
/// message in it.
bool takes_context(std::string_view event_name);

/// Builds the additionalContext text:
///
///   <pelk_messages>
///   <message from="SENDER">BODY</message>
///   </pelk_messages>
///
/// with one element per message, each on its own line. "&", "<" and ">" are
/// written as entities (and '"' in the attribute), so no body can close or
/// forge an element; other text stands verbatim, with invalid UTF-8 as
/// U+FFFD.
class ContextBuilder {
 public:
  explicit ContextBuilder(std::size_t limit = kContextLimit) : limit_(limit) {}

  /// Adds `message` when the text stays within the limit, and returns
  /// whether it did. After a false return the caller must stop adding, to
  /// keep the order, unless nothing has been added yet: then the message is
  /// too long for any reply and goes in with add_cut().
  bool add(const Message& message);

  /// Adds `message` cut to the room that is left (see cut_element), with a
  /// note that its whole body is in the file `whole_body`. Meant for a first
  /// message that add() refused, so that one huge message cannot block the
  /// queue forever; afterwards nothing else fits.
  void add_cut(const Message& message, std::string_view whole_body);

  std::size_t count() const noexcept { return count_; }

  /// The whole text; meaningful once count() > 0.
  std::string text() const;

 private:
  /// UTF-16 units of the opening and closing lines around the elements.
  static std::size_t frame();
  void append(std::string_view element, std::size_t cost);

  std::size_t limit_;
  std::string elements_;
  std::size_t used_ = 0;  ///< UTF-16 units of elements_
  std::size_t count_ = 0;
};

/// The element for `message`, marked truncated="true", with the path of the
/// file that holds the whole body in attribute file="...", and cut to at most
/// `budget` UTF-16 units: as much of the body's start as fits, then a line
/// "[truncated: showing the first N characters of M bytes; the whole message
/// is in PATH]". A budget smaller than that frame (a very long sender or
/// path) shows no body at all but still the frame. Decodes no more of the
/// body than can be shown, so a body of megabytes costs no more than a short
/// one.
std::string cut_element(const Message& message, std::size_t budget, std::string_view whole_body);

/// The JSON object that the host reads from a hook's standard output, with
/// a line feed: {"hookSpecificOutput":{"hookEventName":E,"additionalContext":C}}.
std::string hook_output(std::string_view event_name, std::string_view context);

}  // namespace pelk
