// The stack scan of stack traces without a usable platform back-trace: each
// 8-byte slot of the calling thread's stack, from the current position up to
// the stack's base, that holds an address inside the program's executable
// segments right after a call instruction is taken as a return address.
//
// Only code inside the program's executable segments is read, and only the
// calling thread's own stack between its current position and its base, so
// the scan cannot fault. Safe from any thread; it allocates nothing once the
// thread's stack bounds are known.
#pragma once

#include <cstddef>

namespace kav {

// Stores up to `max` return addresses found on the stack, innermost first;
// returns how many.
size_t ScanStackForReturnAddresses(const void** found, size_t max) noexcept;

// True when the bytes before `address` end a call instruction (x86-64: a
// direct call E8 rel32, or FF /2 with or without a REX prefix); the 8 bytes
// before it, from `begin` on, must be readable code.
bool FollowsCallInstruction(const unsigned char* address, const unsigned char* begin) noexcept;

}  // namespace kav
