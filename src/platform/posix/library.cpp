// Shared libraries loaded by name at run time.
#include "platform.h"

#include <dlfcn.h>

void *platform_load_library(const char *name)
{
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *platform_library_function(void *library, const char *name)
{
    return dlsym(library, name);
}
