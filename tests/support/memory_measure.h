#pragma once

// Whether a test's memory figures mean anything in this build: AddressSanitizer keeps freed
// blocks in quarantine and shadows every byte, so a bound on the peak measures the sanitizer.
namespace qv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

} // namespace qv::test
