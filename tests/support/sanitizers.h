#pragma once

// Test support: what the build's sanitizers cost, for tests that pace themselves in virtual time.

namespace qit::testing {

#if defined(__SANITIZE_THREAD__)
/// A ThreadSanitizer build: forking takes a good part of a second, and the simulated tool
/// starts several times slower.
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace qit::testing
