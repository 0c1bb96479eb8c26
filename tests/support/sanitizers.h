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

#if defined(__SANITIZE_ADDRESS__)
/// An AddressSanitizer build: the simulated tool starts several times slower as well.
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace qit::testing
