#pragma once
// Internal to the platform layer: how thread identifiers are handed out.
#include <cstdint>

namespace platform {

uint32_t AllocateThreadId();
// Makes `id` the calling thread's identifier (a platform thread at its start).
void AdoptThreadId(uint32_t id);

}  // namespace platform
