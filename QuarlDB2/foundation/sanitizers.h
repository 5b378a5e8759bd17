// Which sanitizer a file is compiled under, as 0 or 1: QR_ASAN (the address
// sanitizer and its leak checker) and QR_TSAN (the thread sanitizer).  GCC
// names them with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang only
// answers __has_feature, so a test of the GCC names alone silently leaves the
// poisoning and the leak checker's root regions out of a clang build.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QR_ASAN 1
#endif
#endif
#ifndef QR_ASAN
#define QR_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QR_TSAN 1
#endif
#endif
#ifndef QR_TSAN
#define QR_TSAN 0
#endif
