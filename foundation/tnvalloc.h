// Never-failing allocators and the fatal-exit hook.
//
// s_alloc, s_realloc and s_strdup never return NULL: on exhaustion they log
// one ERROR line (module "utalloc") and call terminate(1). Their blocks are
// ordinary malloc-family blocks, released with free(); they belong to the
// caller. All three are as thread-safe as the system allocator.
//
// terminate is a hook: the library's default (a weak definition) calls
// exit(status). A program that needs its own clean-up defines
// `void tnv::terminate(int)` itself and its definition is linked instead.
#pragma once

#include <cstddef>
#include <cstdlib>  // free(), for the blocks handed out here

namespace tnv {

// calloc(count, size); a count or size of 0 allocates one byte.
void *s_alloc(size_t count, size_t size);
// realloc(ptr, size); a size of 0 is taken as 1 so that the block survives.
void *s_realloc(void *ptr, size_t size);
// Heap copy of s (s_alloc of strlen + 1).
char *s_strdup(const char *s);

// Called on every fatal path of the library. Should not return; if an
// overriding definition does return, the library aborts.
void terminate(int status);

}  // namespace tnv
