// Named points in pelk's work where a test build can stop dead, to show what
// a crash at that very moment leaves behind, or fail, to show what pelk does
// with a step that fails where no test can make it fail for real.
#pragma once

#include <string_view>

namespace pelk {

#ifdef PELK_STOP_POINTS
/// Ends the process at once, the way SIGKILL would (no destructors, no
/// flushing of buffered output), when the variable PELK_STOP_AT names
/// `point`. Only the test build pelk_stop_points has this.
void stop_point(std::string_view point) noexcept;

/// Throws std::runtime_error when the variable PELK_FAIL_AT names `point`,
/// as the step that follows it would if it failed (a COMMIT on a disk that
/// is full, say). Only the test build pelk_stop_points has this.
void fail_point(std::string_view point);
#else
/// Does nothing: the shipped pelk never stops on request.
inline void stop_point(std::string_view) noexcept {}

/// Does nothing: the shipped pelk never fails on request.
inline void fail_point(std::string_view) noexcept {}
#endif

}  // namespace pelk
