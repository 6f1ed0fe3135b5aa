// Named points in pelk's work where a test build can stop dead, to show what
// a crash at that very moment leaves behind.
#pragma once

#include <string_view>

namespace pelk {

#ifdef PELK_STOP_POINTS
/// Ends the process at once, the way SIGKILL would (no destructors, no
/// flushing of buffered output), when the variable PELK_STOP_AT names
/// `point`. Only the test build pelk_stop_points has this.
void stop_point(std::string_view point) noexcept;
#else
/// Does nothing: the shipped pelk never stops on request.
inline void stop_point(std::string_view) noexcept {}
#endif

}  // namespace pelk
