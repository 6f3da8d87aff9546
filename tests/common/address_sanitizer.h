#pragma once
// LUMAPHORE_ADDRESS_SANITIZER is defined when the program is built with AddressSanitizer (GCC or
// clang), whose allocator and checks multiply the processor time of everything the program does.
#if defined(__SANITIZE_ADDRESS__)
#define LUMAPHORE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMAPHORE_ADDRESS_SANITIZER 1
#endif
#endif
