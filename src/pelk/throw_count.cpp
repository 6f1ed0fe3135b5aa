// Linked only into pelk_throw_count, a test-only build of pelk whose every
// C++ throw is named on standard error. The paths a normal hook event takes
// must throw nothing: the first exception of a static binary costs
// milliseconds while libgcc sorts the unwind tables of the whole program,
// more than the rest of the run. The link wraps __cxa_throw
// (-Wl,--wrap=__cxa_throw), and the C++ runtime is linked statically, so
// its own throws (std::filesystem's, say) come through here as well.
#include <cstdio>
#include <typeinfo>

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  std::fprintf(stderr, "pelk_throw_count: throws %s\n", type->name());
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
