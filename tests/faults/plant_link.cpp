// Preloaded into the program (LD_PRELOAD) to stand for an attacker who has
// guessed the name of the temporary file: as soon as the private directory
// exists, a symbolic link to PLANT_LINK_TARGET is put at PLANT_LINK_NAME in
// it, before the program makes its file there.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" char *mkdtemp(char *template_name) noexcept
{
    using Mkdtemp = char *(*)(char *);
    static Mkdtemp real = reinterpret_cast<Mkdtemp>(dlsym(RTLD_NEXT, "mkdtemp"));
    if (!real)
        abort();
    char *dir = real(template_name);
    const char *target = getenv("PLANT_LINK_TARGET");
    const char *name = getenv("PLANT_LINK_NAME");
    if (dir && target && name) {
        std::string link = std::string(dir) + "/" + name;
        if (symlink(target, link.c_str()) != 0)
            abort();
    }
    return dir;
}
