// The hook reply that hands messages to the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pelk/message.h"

namespace pelk {

/// The host cuts additionalContext beyond this many characters (code
/// points), so a reply never carries more.
inline constexpr std::size_t kContextLimit = 10'000;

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
  /// whether it did. A first message that does not fit is cut to fit instead
  /// (see cut_element), so one huge message cannot block the queue forever.
  /// After a false return the caller must stop adding, to keep the order.
  bool add(const Message& message);

  std::size_t count() const noexcept { return count_; }

  /// The whole text; meaningful once count() > 0.
  std::string text() const;

 private:
  std::size_t limit_;
  std::string elements_;
  std::size_t used_ = 0;  ///< code points of elements_
  std::size_t count_ = 0;
};

/// The element for `message`, marked truncated="true" and cut to at most
/// `budget` code points: as much of the body as fits, then a line
/// "[truncated: showing N of M characters]" counting the body's code points.
std::string cut_element(const Message& message, std::size_t budget);

/// The JSON object that the host reads from a hook's standard output, with
/// a line feed: {"hookSpecificOutput":{"hookEventName":E,"additionalContext":C}}.
std::string hook_output(std::string_view event_name, std::string_view context);

}  // namespace pelk
