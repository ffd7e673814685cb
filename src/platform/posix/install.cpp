// Where the converter's installation lies, for its confinement: the files
// and directories beyond the system's own that pstoedit, the Ghostscript
// it will run and their libraries, resources, fonts and settings are read
// from, so that every install converts confined as it does unconfined. A
// store of links (nix, GNU Stow, update-alternatives) is followed to its
// files; a prefix (./configure --prefix, conda, Spack, modules) is allowed
// beside its bin/; libraries are found as the loader finds them; fonts as
// fontconfig finds them.
//
// Everything here reads what the user set up (the environment, the
// programs, their configuration), never the figure, and costs a few dozen
// system calls a run (docs/performance.md). fontconfig's own library would
// tell the font directories for certain, but loading it and its
// configuration takes about 3 ms, 5 % of a small figure's run, for an
// answer Ghostscript needs only when a figure names a font its own
// Fontmap does not have; reading the elements of the configuration that
// name files and directories (dir, include, cachedir, remap-dir) takes a
// tenth of that.
#include "posix.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Walk {
    InstallVisitor visit;
    void *context;
    bool ok;          // false once memory ran out or a visitor failed
    int objects;      // ELF objects read, bounded
    int config_files; // fontconfig files read, bounded
};

// Bounds that no real install reaches, so that a loop of links or
// includes ends.
constexpr int OBJECTS_MAX = 64;
constexpr int CONFIG_FILES_MAX = 256;
constexpr int DEPTH_MAX = 8;

void visit(Walk &w, const char *path, int fd, InstallAccess access, bool resolved = false)
{
    if (w.ok && !w.visit(w.context, path, fd, access, resolved))
        w.ok = false;
}

const char *home()
{
    const char *h = getenv("HOME");
    return h && h[0] == '/' ? h : nullptr;
}

// Whether path is dir or lies beneath it.
bool beneath(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        n--;
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// A directory that must never be allowed wholesale: the root, the home
// directory and any directory holding it.
bool too_wide(const char *dir)
{
    const char *h = home();
    return strcmp(dir, "/") == 0 || (h && beneath(h, dir));
}

// The directory of a path, in memory the caller frees.
char *dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return strdup(".");
    if (slash == path)
        return strdup("/");
    return strndup(path, static_cast<size_t>(slash - path));
}

char *joined(Walk &w, const char *dir, const char *name)
{
    char *path = join(dir, name);
    if (!path)
        w.ok = false;
    return path;
}

// --- Executables and their libraries ----------------------------------------

void visit_object(Walk &w, const char *path, bool executable, const char *inherited_rpath, int depth);

// A list of the loader's search directories with $ORIGIN (or ${ORIGIN})
// replaced; an entry with another token ($LIB, $PLATFORM) or a relative
// one is dropped, since it names no directory of its own here. Null when
// out of memory.
char *expand_origin(const char *list, const char *origin)
{
    size_t size = 1;
    for (const char *p = list; *p; p++)
        size += *p == '$' ? strlen(origin) + 1 : 1;
    char *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    char *o = out;
    const char *entry = list;
    while (*entry) {
        size_t length = strcspn(entry, ":");
        char *start = o;
        bool keep = true;
        for (size_t i = 0; i < length && keep;) {
            if (entry[i] == '$') {
                const char *rest = entry + i + 1;
                size_t token = strncmp(rest, "ORIGIN", 6) == 0     ? 6
                               : strncmp(rest, "{ORIGIN}", 8) == 0 ? 8
                                                                   : 0;
                if (token == 0 || i + 1 + token > length) {
                    keep = false;
                    break;
                }
                size_t n = strlen(origin);
                memcpy(o, origin, n);
                o += n;
                i += 1 + token;
            } else {
                *o++ = entry[i++];
            }
        }
        if (!keep || o == start || start[0] != '/')
            o = start;
        else
            *o++ = ':';
        entry += length;
        if (*entry == ':')
            entry++;
    }
    if (o > out && o[-1] == ':')
        o--;
    *o = '\0';
    return out;
}

// Visits every absolute entry of a colon-separated list.
void visit_list(Walk &w, const char *list, InstallAccess access)
{
    while (list && w.ok) {
        char *entry = next_absolute_entry(&list);
        if (!entry) {
            if (list)
                w.ok = false;
            break;
        }
        visit(w, entry, -1, access);
        free(entry);
    }
}

// The loader's search for a needed library along a list: the first
// directory that holds a file by that name. In memory the caller frees.
char *find_in_list(const char *list, const char *name)
{
    while (list) {
        char *dir = next_absolute_entry(&list);
        if (!dir)
            return nullptr;
        char *candidate = join(dir, name);
        free(dir);
        if (!candidate)
            return nullptr;
        if (access(candidate, F_OK) == 0)
            return candidate;
        free(candidate);
    }
    return nullptr;
}

bool read_at(int fd, void *buffer, size_t n, uint64_t offset)
{
    ssize_t got;
    do
        got = pread(fd, buffer, n, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(n);
}

// A segment: its type, file offset and size, and address in memory.
struct Segment {
    uint32_t type;
    uint64_t offset, filesz, vaddr;
};

constexpr unsigned SEGMENTS_MAX = 32;

struct Elf {
    bool wide; // ELFCLASS64
    unsigned count;
    Segment segments[SEGMENTS_MAX];
};

// A string of the dynamic string table, whose address is in memory, read
// through the loadable segment that holds it. Null if it cannot be read.
char *dynamic_string(int fd, const Elf &e, uint64_t strtab, uint64_t index)
{
    for (unsigned i = 0; i < e.count; i++) {
        const Segment &s = e.segments[i];
        if (s.type != PT_LOAD || strtab < s.vaddr || strtab - s.vaddr + index >= s.filesz)
            continue;
        char buffer[PATH_MAX];
        uint64_t at = s.offset + (strtab - s.vaddr) + index;
        size_t n = sizeof buffer - 1;
        if (s.filesz - (strtab - s.vaddr + index) < n)
            n = static_cast<size_t>(s.filesz - (strtab - s.vaddr + index));
        ssize_t got;
        do
            got = pread(fd, buffer, n, static_cast<off_t>(at));
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return nullptr;
        buffer[got] = '\0';
        return strdup(buffer);
    }
    return nullptr;
}

// The ELF header and program headers, in one read for the usual layout
// (the program headers right after the header).
bool read_headers(int fd, Elf *e)
{
    unsigned char head[sizeof(Elf64_Ehdr) + SEGMENTS_MAX * sizeof(Elf64_Phdr)];
    ssize_t got;
    do
        got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got < EI_NIDENT || memcmp(head, ELFMAG, SELFMAG) != 0)
        return false;
    bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (head[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB))
        return false;
    uint64_t phoff;
    unsigned phnum, phentsize;
    e->wide = head[EI_CLASS] == ELFCLASS64;
    if (e->wide && got >= static_cast<ssize_t>(sizeof(Elf64_Ehdr))) {
        Elf64_Ehdr h;
        memcpy(&h, head, sizeof h);
        phoff = h.e_phoff, phnum = h.e_phnum, phentsize = h.e_phentsize;
        if (phentsize != sizeof(Elf64_Phdr))
            return false;
    } else if (head[EI_CLASS] == ELFCLASS32 && got >= static_cast<ssize_t>(sizeof(Elf32_Ehdr))) {
        Elf32_Ehdr h;
        memcpy(&h, head, sizeof h);
        phoff = h.e_phoff, phnum = h.e_phnum, phentsize = h.e_phentsize;
        if (phentsize != sizeof(Elf32_Phdr))
            return false;
    } else {
        return false;
    }
    if (phnum > SEGMENTS_MAX)
        return false;
    unsigned char table[SEGMENTS_MAX * sizeof(Elf64_Phdr)];
    size_t size = phnum * phentsize;
    if (phoff + size <= static_cast<uint64_t>(got))
        memcpy(table, head + phoff, size);
    else if (!read_at(fd, table, size, phoff))
        return false;
    e->count = phnum;
    for (unsigned i = 0; i < phnum; i++) {
        if (e->wide) {
            Elf64_Phdr p;
            memcpy(&p, table + i * phentsize, sizeof p);
            e->segments[i] = {p.p_type, p.p_offset, p.p_filesz, p.p_vaddr};
        } else {
            Elf32_Phdr p;
            memcpy(&p, table + i * phentsize, sizeof p);
            e->segments[i] = {p.p_type, p.p_offset, p.p_filesz, p.p_vaddr};
        }
    }
    return true;
}

// Reads an ELF object's interpreter, its RUNPATH or RPATH and its needed
// libraries, and visits what they name: the interpreter as a program, the
// search directories, and each needed library found in them (or along
// LD_LIBRARY_PATH) as an object in turn. origin is the object's
// directory, for $ORIGIN. Objects of another byte order are not read.
void read_elf(Walk &w, int fd, const char *origin, const char *inherited_rpath, int depth)
{
    Elf e;
    if (!read_headers(fd, &e))
        return;
    Segment dynamic = {PT_NULL, 0, 0, 0};
    for (unsigned i = 0; i < e.count && w.ok; i++) {
        const Segment &s = e.segments[i];
        if (s.type == PT_DYNAMIC)
            dynamic = s;
        if (s.type == PT_INTERP && s.filesz > 1 && s.filesz < PATH_MAX) {
            char interpreter[PATH_MAX];
            if (read_at(fd, interpreter, static_cast<size_t>(s.filesz), s.offset)) {
                interpreter[s.filesz - 1] = '\0';
                if (interpreter[0] == '/')
                    visit_object(w, interpreter, true, nullptr, depth + 1);
            }
        }
    }
    if (dynamic.type != PT_DYNAMIC || dynamic.filesz > 64 * 1024)
        return;
    size_t entry_size = e.wide ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn);
    size_t count = static_cast<size_t>(dynamic.filesz / entry_size);
    // On the heap: the thread's stack may be as small as RLIMIT_STACK.
    unsigned char *entries = static_cast<unsigned char *>(malloc(count * entry_size + 1));
    if (!entries) {
        w.ok = false;
        return;
    }
    if (!read_at(fd, entries, count * entry_size, dynamic.offset)) {
        free(entries);
        return;
    }
    uint64_t strtab = 0, runpath = UINT64_MAX, rpath = UINT64_MAX;
    uint64_t needed[64];
    size_t needed_count = 0;
    for (size_t i = 0; i < count; i++) {
        int64_t tag;
        uint64_t value;
        if (e.wide) {
            Elf64_Dyn d;
            memcpy(&d, entries + i * entry_size, sizeof d);
            tag = d.d_tag;
            value = d.d_un.d_val;
        } else {
            Elf32_Dyn d;
            memcpy(&d, entries + i * entry_size, sizeof d);
            tag = d.d_tag;
            value = d.d_un.d_val;
        }
        if (tag == DT_NULL)
            break;
        if (tag == DT_STRTAB)
            strtab = value;
        else if (tag == DT_RUNPATH)
            runpath = value;
        else if (tag == DT_RPATH)
            rpath = value;
        else if (tag == DT_NEEDED && needed_count < sizeof needed / sizeof needed[0])
            needed[needed_count++] = value;
    }
    free(entries);
    if (strtab == 0)
        return;
    // The loader reads RPATH only when there is no RUNPATH, and an
    // executable's RPATH serves its libraries too.
    char *search = nullptr;
    char *own_rpath = nullptr;
    uint64_t which = runpath != UINT64_MAX ? runpath : rpath;
    if (which != UINT64_MAX) {
        char *raw = dynamic_string(fd, e, strtab, which);
        if (raw) {
            search = expand_origin(raw, origin);
            free(raw);
            if (!search) {
                w.ok = false;
                return;
            }
            visit_list(w, search, INSTALL_READ);
            if (runpath == UINT64_MAX)
                own_rpath = search;
        }
    }
    const char *library_path = getenv("LD_LIBRARY_PATH");
    if (!search && !library_path && !(inherited_rpath && runpath == UINT64_MAX))
        needed_count = 0;
    for (size_t i = 0; i < needed_count && w.ok; i++) {
        char *name = dynamic_string(fd, e, strtab, needed[i]);
        if (!name)
            continue;
        // In the loader's order: RPATH (the object's, then the
        // executable's), LD_LIBRARY_PATH, RUNPATH. One found in none of
        // them is found in the system's directories, allowed already with
        // everything it needs from there.
        char *found = nullptr;
        if (!strchr(name, '/')) {
            if (own_rpath)
                found = find_in_list(own_rpath, name);
            if (!found && inherited_rpath && runpath == UINT64_MAX)
                found = find_in_list(inherited_rpath, name);
            if (!found && library_path)
                found = find_in_list(library_path, name);
            if (!found && search && !own_rpath)
                found = find_in_list(search, name);
        }
        if (found)
            visit_object(w, found, false, own_rpath ? own_rpath : inherited_rpath, depth + 1);
        free(found);
        free(name);
    }
    free(search);
}

// The first line of a script names its interpreter, which must run too;
// "env NAME" finds NAME along PATH.
void read_script(Walk &w, int fd, int depth)
{
    char line[PATH_MAX];
    ssize_t got;
    do
        got = pread(fd, line, sizeof line - 1, 0);
    while (got < 0 && errno == EINTR);
    if (got < 3 || line[0] != '#' || line[1] != '!')
        return;
    line[got] = '\0';
    line[strcspn(line, "\n")] = '\0';
    char *p = line + 2;
    p += strspn(p, " \t");
    char *interpreter = p;
    p += strcspn(p, " \t");
    char *argument = *p ? p + 1 : p;
    *p = '\0';
    if (interpreter[0] != '/')
        return;
    visit_object(w, interpreter, true, nullptr, depth + 1);
    const char *base = strrchr(interpreter, '/') + 1;
    argument += strspn(argument, " \t");
    argument[strcspn(argument, " \t")] = '\0';
    if (strcmp(base, "env") == 0 && argument[0] && argument[0] != '-' && !strchr(argument, '/')) {
        const char *path = getenv("PATH");
        char *found = find_in_list(path ? path : "/usr/bin:/bin", argument);
        if (found)
            visit_object(w, found, true, nullptr, depth + 1);
        free(found);
    }
}

// A program (or a library): the file itself, its real directory and, for
// a program in a bin/, the prefix above it, unless either is the root or
// holds the home directory; then what its first line or its ELF headers
// name. A library's $ORIGIN is the directory it was found in, as the
// loader has it; a program's is its real directory.
void visit_object(Walk &w, const char *path, bool executable, const char *inherited_rpath, int depth)
{
    if (!w.ok || depth > DEPTH_MAX || w.objects >= OBJECTS_MAX)
        return;
    w.objects++;
    char *real = realpath(path, nullptr);
    if (!real) {
        if (errno == ENOMEM)
            w.ok = false;
        return;
    }
    InstallAccess access = executable ? INSTALL_RUN : INSTALL_READ;
    visit(w, real, -1, access, true);
    char *dir = dir_of(real);
    char *found_dir = executable ? nullptr : dir_of(path);
    if (!dir || (!executable && !found_dir)) {
        w.ok = false;
    } else {
        if (!too_wide(dir))
            visit(w, dir, -1, access, true);
        const char *base = strrchr(dir, '/');
        if (executable && base && strcmp(base + 1, "bin") == 0) {
            char *prefix = dir_of(dir);
            if (!prefix)
                w.ok = false;
            else if (!too_wide(prefix))
                visit(w, prefix, -1, INSTALL_RUN, true);
            free(prefix);
        }
        // What the system's directories hold needs only them, but for
        // the programs named, whose RUNPATH may name more.
        int fd = -1;
        if (depth == 0 || !beneath_system_dirs(real)) {
            do
                fd = open(real, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            while (fd < 0 && errno == EINTR);
        }
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                if (executable)
                    read_script(w, fd, depth);
                read_elf(w, fd, executable ? dir : found_dir, inherited_rpath, depth);
            }
            close(fd);
        }
    }
    free(found_dir);
    free(dir);
    free(real);
}

// --- The Ghostscript that pstoedit will run -----------------------------------

// pstoedit reads its settings from the first .pstoedit.reg it finds in
// the directories of HOME (taken as a list) and then of PATH; each line
// "common/gstocall" followed by one separating character and a value
// names the Ghostscript to run. The file itself is read by pstoedit at
// every run and so is allowed. The value, in memory the caller frees, or
// null (*ok false when out of memory).
char *registry_gs(Walk &w)
{
    static const char name[] = ".pstoedit.reg";
    const char *lists[] = {getenv("HOME"), getenv("PATH")};
    for (const char *list : lists) {
        while (list && *list) {
            size_t length = strcspn(list, ":");
            // An empty entry names the root, a relative one the
            // converter's own directory, which holds no such file.
            bool usable = length == 0 || list[0] == '/';
            char *dir = strndup(list, length);
            list += list[length] == ':' ? length + 1 : length;
            if (!dir) {
                w.ok = false;
                return nullptr;
            }
            char *path = usable ? join(dir, name) : nullptr;
            free(dir);
            if (usable && !path) {
                w.ok = false;
                return nullptr;
            }
            if (!path)
                continue;
            int fd;
            do
                fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            while (fd < 0 && errno == EINTR);
            if (fd < 0) {
                free(path);
                continue;
            }
            visit(w, path, fd, INSTALL_READ);
            free(path);
            static const char key[] = "common/gstocall";
            char text[16384];
            size_t have = 0;
            ssize_t got;
            while (have < sizeof text - 1 &&
                   ((got = read(fd, text + have, sizeof text - 1 - have)) > 0 || (got < 0 && errno == EINTR)))
                if (got > 0)
                    have += static_cast<size_t>(got);
            close(fd);
            text[have] = '\0';
            char *value = nullptr;
            for (char *line = text; line && *line && !value;) {
                char *end = strchr(line, '\n');
                if (end)
                    *end = '\0';
                if (strstr(line, key) && strlen(line) > sizeof key - 1) {
                    char *v = line + sizeof key;
                    char *cr = strrchr(v, '\r');
                    if (cr)
                        *cr = '\0';
                    value = strdup(v);
                    if (!value)
                        w.ok = false;
                }
                line = end ? end + 1 : nullptr;
            }
            return value;
        }
    }
    return nullptr;
}

// The first word of a command line as the shell reads it, when it is a
// plain one: characters, quoted or not, with a leading ~/ for HOME; null
// with *known false when it holds more (an expansion, a pattern, an
// escape, a redirection, an assignment), null with *known true when
// there is none or memory ran out (w.ok false).
char *first_word(Walk &w, const char *command, bool *known)
{
    command += strspn(command, " \t\n");
    const char *h = home();
    bool tilde = command[0] == '~' && command[1] == '/';
    if (tilde && !h)
        return nullptr;
    size_t size = strlen(command) + (tilde ? strlen(h) : 0) + 1;
    char *word = static_cast<char *>(malloc(size));
    if (!word) {
        w.ok = false;
        return nullptr;
    }
    char *o = word;
    const char *p = command;
    if (tilde) {
        o = stpcpy(o, h);
        p++;
    }
    while (*p && !strchr(" \t\n", *p)) {
        char quote = *p == '\'' || *p == '"' ? *p : '\0';
        if (quote) {
            const char *end = strchr(p + 1, quote);
            bool plain = end != nullptr;
            for (const char *q = p + 1; plain && q < end; q++)
                if (quote == '"' && strchr("$`\\", *q))
                    plain = false;
            if (!plain)
                break;
            memcpy(o, p + 1, static_cast<size_t>(end - p - 1));
            o += end - p - 1;
            p = end + 1;
        } else if (strchr("\\$`*?[]~=;&|<>(){}#!", *p)) {
            break;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    if (*p && !strchr(" \t\n", *p)) {
        *known = false;
        free(word);
        return nullptr;
    }
    if (!*word) {
        free(word);
        return nullptr;
    }
    return word;
}

// The program the shell runs for pstoedit's command line, which begins
// with the interpreter's name, as dash finds it: a name with a slash as
// it is, else the first entry of PATH (absolute; the converter's own
// directory holds no such program) whose file is a regular file; its
// exec refused, the shell would go on down PATH, which is why exactly
// this one is allowed. *known false when the word is more than the shell
// reads as a plain name.
void visit_shell_command(Walk &w, const char *command, bool *known)
{
    char *word = first_word(w, command, known);
    if (!word)
        return;
    if (strchr(word, '/')) {
        if (word[0] == '/')
            visit_object(w, word, true, nullptr, 0);
        free(word);
        return;
    }
    const char *path = getenv("PATH");
    if (!path)
        path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (w.ok) {
        char *dir = next_absolute_entry(&path);
        if (!dir) {
            if (path)
                w.ok = false;
            break;
        }
        char *candidate = joined(w, dir, word);
        free(dir);
        // dash picks the first regular file, and should its exec fail
        // (a file without the execute bit) tries the later ones: each is
        // allowed up to the first it can run.
        struct stat st;
        bool regular = candidate && stat(candidate, &st) == 0 && S_ISREG(st.st_mode);
        bool runs = regular && access(candidate, X_OK) == 0;
        if (regular)
            visit_object(w, candidate, true, nullptr, 0);
        free(candidate);
        if (runs)
            break;
    }
    free(word);
}

// --- Fonts and fontconfig -------------------------------------------------------

// The XDG base directory named by variable, else HOME joined with
// fallback; null when neither is set. In memory the caller frees.
char *xdg_dir(Walk &w, const char *variable, const char *fallback)
{
    const char *set = getenv(variable);
    if (set && set[0] == '/') {
        char *copy = strdup(set);
        if (!copy)
            w.ok = false;
        return copy;
    }
    const char *h = home();
    return h ? joined(w, h, fallback) : nullptr;
}

void read_config(Walk &w, const char *path, int depth);

// The path fontconfig makes of a file name in its configuration: ~ for
// HOME, an absolute name as it is, a relative one looked for in
// FONTCONFIG_PATH and then /etc/fonts (the first that exists). In memory
// the caller frees; null if none.
char *config_file_name(Walk &w, const char *name)
{
    const char *h = home();
    if (name[0] == '~' && (name[1] == '/' || name[1] == '\0'))
        return h ? joined(w, h, name[1] ? name + 2 : "") : nullptr;
    if (name[0] == '/') {
        char *copy = strdup(name);
        if (!copy)
            w.ok = false;
        return copy;
    }
    const char *lists[] = {getenv("FONTCONFIG_PATH"), "/etc/fonts"};
    for (const char *list : lists) {
        while (list && w.ok) {
            char *dir = next_absolute_entry(&list);
            if (!dir) {
                if (list)
                    w.ok = false;
                break;
            }
            char *candidate = joined(w, dir, name);
            free(dir);
            if (candidate && access(candidate, F_OK) == 0)
                return candidate;
            free(candidate);
        }
    }
    return nullptr;
}

// One element of interest, its text decoded and trimmed.
void config_element(Walk &w, const char *file, const char *tag, const char *attributes, char *text, int depth)
{
    // The XML entities a path may hold.
    char *o = text;
    for (const char *p = text; *p;) {
        static const char *const entities[][2] = {
            {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
        bool replaced = false;
        for (const auto &entity : entities)
            if (strncmp(p, entity[0], strlen(entity[0])) == 0) {
                *o++ = entity[1][0];
                p += strlen(entity[0]);
                replaced = true;
                break;
            }
        if (!replaced)
            *o++ = *p++;
    }
    *o = '\0';
    while (o > text && strchr(" \t\r\n", o[-1]))
        *--o = '\0';
    text += strspn(text, " \t\r\n");
    if (!*text)
        return;
    const char *prefix = strstr(attributes, "prefix=");
    char quote = prefix ? prefix[7] : '\0';
    char prefix_value[16] = "";
    if (prefix && (quote == '"' || quote == '\'')) {
        const char *end = strchr(prefix + 8, quote);
        size_t n = end ? static_cast<size_t>(end - prefix - 8) : 0;
        if (n < sizeof prefix_value) {
            memcpy(prefix_value, prefix + 8, n);
            prefix_value[n] = '\0';
        }
    }
    bool xdg = strcmp(prefix_value, "xdg") == 0;
    bool include = strcmp(tag, "include") == 0;
    bool cache = strcmp(tag, "cachedir") == 0;
    char *path = nullptr;
    if (xdg) {
        char *base = include ? xdg_dir(w, "XDG_CONFIG_HOME", ".config")
                     : cache ? xdg_dir(w, "XDG_CACHE_HOME", ".cache")
                             : xdg_dir(w, "XDG_DATA_HOME", ".local/share");
        path = base ? joined(w, base, text) : nullptr;
        free(base);
        // A font directory under the xdg prefix is looked for in the
        // system's data directories too.
        if (!include && !cache) {
            const char *dirs = getenv("XDG_DATA_DIRS");
            dirs = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
            while (w.ok) {
                char *dir = next_absolute_entry(&dirs);
                if (!dir) {
                    if (dirs)
                        w.ok = false;
                    break;
                }
                char *font_dir = joined(w, dir, text);
                free(dir);
                if (font_dir)
                    visit(w, font_dir, -1, INSTALL_READ);
                free(font_dir);
            }
        }
    } else if (include) {
        path = config_file_name(w, text);
    } else if (text[0] == '~' || text[0] == '/') {
        path = config_file_name(w, text);
    } else if (strcmp(prefix_value, "relative") == 0) {
        char *dir = dir_of(file);
        path = dir ? joined(w, dir, text) : nullptr;
        if (!dir)
            w.ok = false;
        free(dir);
    }
    // Otherwise a relative name, which fontconfig takes from the working
    // directory, the converter's own.
    if (path) {
        if (include)
            read_config(w, path, depth + 1);
        else
            visit(w, path, -1, INSTALL_READ);
    }
    free(path);
}

// Whether a link's target, taken lexically from the directory it lies
// in, names a path beneath the system's directories (which a rule covers
// already).
bool link_stays_in_system(int dir_fd, const char *dir, const char *name)
{
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir_fd, name, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    char path[2 * PATH_MAX];
    size_t dir_length = strlen(dir);
    if (target[0] == '/') {
        memcpy(path, target, static_cast<size_t>(n) + 1);
    } else if (dir_length + 1 + static_cast<size_t>(n) < sizeof path) {
        memcpy(path, dir, dir_length);
        path[dir_length] = '/';
        memcpy(path + dir_length + 1, target, static_cast<size_t>(n) + 1);
    } else {
        return false;
    }
    // Lexically: "." dropped, ".." takes off the component before it.
    char *out = path;
    char *o = out;
    for (char *p = path; *p;) {
        while (*p == '/')
            p++;
        char *end = p + strcspn(p, "/");
        size_t length = static_cast<size_t>(end - p);
        if (length == 1 && p[0] == '.') {
        } else if (length == 2 && p[0] == '.' && p[1] == '.') {
            while (o > out && *--o != '/') {
            }
        } else if (length > 0) {
            *o++ = '/';
            memmove(o, p, length);
            o += length;
        }
        p = end;
    }
    *o = '\0';
    return o > out && beneath_system_dirs(out);
}

void parse_config(Walk &w, const char *path, char *text, int depth);

// Reads a configuration file open at fd, or each file of a directory
// whose name starts with a digit and ends in .conf, and visits what they
// name. The file itself is visited (with its descriptor) unless the rule
// of the directory it was found in covers it already: covered.
void read_config_fd(Walk &w, int fd, const char *path, bool covered, int depth)
{
    size_t size = 65536, have = 0;
    char *text = static_cast<char *>(malloc(size));
    if (!text) {
        w.ok = false;
        close(fd);
        return;
    }
    for (;;) {
        ssize_t got = read(fd, text + have, size - 1 - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EISDIR) {
            free(text);
            visit(w, path, fd, INSTALL_READ);
            DIR *dir = w.ok ? fdopendir(fd) : nullptr;
            if (!dir) {
                close(fd);
                return;
            }
            int dir_fd = dirfd(dir);
            while (w.ok) {
                struct dirent *entry = readdir(dir);
                if (!entry)
                    break;
                size_t n = strlen(entry->d_name);
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || n < 6 ||
                    strcmp(entry->d_name + n - 5, ".conf") != 0 || w.config_files >= CONFIG_FILES_MAX)
                    continue;
                // A file of this directory is covered by its rule, and a
                // link into the system's files by theirs.
                bool link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
                bool inside = !link || link_stays_in_system(dir_fd, path, entry->d_name);
                int file_fd;
                do
                    file_fd = openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
                while (file_fd < 0 && errno == EINTR);
                char *file = file_fd >= 0 ? joined(w, path, entry->d_name) : nullptr;
                if (file && depth < DEPTH_MAX)
                    read_config_fd(w, file_fd, file, inside, depth + 1);
                else if (file_fd >= 0)
                    close(file_fd);
                free(file);
            }
            closedir(dir);
            return;
        }
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
        if (have + 1 == size) {
            if (size >= 1024 * 1024)
                break;
            char *bigger = static_cast<char *>(realloc(text, size * 2));
            if (!bigger) {
                free(text);
                close(fd);
                w.ok = false;
                return;
            }
            text = bigger;
            size *= 2;
        } else if (have > 0) {
            // A short read of a regular file is its end, as good as any.
            break;
        }
    }
    w.config_files++;
    if (!covered)
        visit(w, path, fd, INSTALL_READ);
    close(fd);
    text[have] = '\0';
    parse_config(w, path, text, depth);
    free(text);
}

void read_config(Walk &w, const char *path, int depth)
{
    if (!w.ok || depth > DEPTH_MAX || w.config_files >= CONFIG_FILES_MAX)
        return;
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        read_config_fd(w, fd, path, false, depth);
}

// The elements of interest of a configuration's text.
void parse_config(Walk &w, const char *path, char *text, int depth)
{
    static const char *const tags[] = {"dir", "cachedir", "include", "remap-dir"};
    for (char *p = strchr(text, '<'); p && w.ok; p = strchr(p, '<')) {
        // Most elements are none of these (match, test, alias, family):
        // their first letter tells so before any comparison of names.
        char first = p[1];
        if (first != '!' && first != 'c' && first != 'd' && first != 'i' && first != 'r') {
            p++;
            continue;
        }
        if (strncmp(p, "<!--", 4) == 0) {
            char *end = strstr(p + 4, "-->");
            if (!end)
                break;
            p = end + 3;
            continue;
        }
        p++;
        size_t name_length = strcspn(p, " \t\r\n/>");
        const char *tag = nullptr;
        for (const char *t : tags)
            if (strlen(t) == name_length && strncmp(p, t, name_length) == 0)
                tag = t;
        char *close_tag = strchr(p, '>');
        if (!tag || !close_tag || close_tag[-1] == '/')
            continue;
        *close_tag = '\0';
        char *attributes = p + name_length;
        char *content = close_tag + 1;
        char *end = strstr(content, "</");
        if (!end)
            break;
        *end = '\0';
        config_element(w, path, tag, attributes, content, depth);
        p = end + 1;
    }
}

// fontconfig's own configuration when it finds no file: the system's
// fonts, the user's, its caches and the usual includes.
const char FALLBACK_CONFIG[] =
    "<fontconfig><dir>/usr/share/fonts</dir><dir prefix=\"xdg\">fonts</dir>"
    "<cachedir>/var/cache/fontconfig</cachedir><cachedir prefix=\"xdg\">fontconfig</cachedir>"
    "<include ignore_missing=\"yes\">/etc/fonts/conf.d</include>"
    "<include ignore_missing=\"yes\" prefix=\"xdg\">fontconfig/conf.d</include>"
    "<include ignore_missing=\"yes\" prefix=\"xdg\">fontconfig/fonts.conf</include></fontconfig>";

void read_fontconfig(Walk &w)
{
    const char *file = getenv("FONTCONFIG_FILE");
    char *path = config_file_name(w, file && *file ? file : "fonts.conf");
    if (path) {
        read_config(w, path, 0);
        free(path);
        return;
    }
    if (!w.ok)
        return;
    // The fallback, parsed as a file would be.
    char text[sizeof FALLBACK_CONFIG];
    memcpy(text, FALLBACK_CONFIG, sizeof text);
    parse_config(w, "/etc/fonts/fonts.conf", text, 0);
}

// The fonts linked into the user's own font directories from elsewhere
// (a font manager's or a dotfiles repository's copy): each link's target,
// a file or a directory, and the links within a linked directory.
void visit_links(Walk &w, const char *dir, int depth)
{
    if (!w.ok || depth > DEPTH_MAX)
        return;
    int fd;
    do
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    int entries = 0;
    while (w.ok && entries++ < 100000) {
        struct dirent *entry = readdir(d);
        if (!entry)
            break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        if (type != DT_LNK && type != DT_DIR && type != DT_UNKNOWN)
            continue;
        char *path = joined(w, dir, entry->d_name);
        if (!path)
            break;
        struct stat st;
        if (type == DT_UNKNOWN && lstat(path, &st) == 0)
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        if (type == DT_LNK) {
            char *real = realpath(path, nullptr);
            if (real && stat(real, &st) == 0) {
                visit(w, real, -1, INSTALL_READ, true);
                if (S_ISDIR(st.st_mode))
                    visit_links(w, real, depth + 1);
            }
            free(real);
        } else if (type == DT_DIR) {
            visit_links(w, path, depth + 1);
        }
        free(path);
    }
    closedir(d);
}

} // namespace

char *absolute_list(const char *list)
{
    if (!list)
        return nullptr;
    char cwd[PATH_MAX];
    bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    size_t size = 1, entries = 1;
    for (const char *p = list; *p; p++)
        entries += *p == ':';
    size = strlen(list) + 1 + (have_cwd ? entries * (strlen(cwd) + 1) : 0);
    char *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    char *o = out;
    const char *entry = list;
    for (;;) {
        size_t length = strcspn(entry, ":");
        if (length > 0 && entry[0] != '/' && have_cwd) {
            size_t n = strlen(cwd);
            memcpy(o, cwd, n);
            o += n;
            if (n == 0 || cwd[n - 1] != '/')
                *o++ = '/';
        }
        memcpy(o, entry, length);
        o += length;
        entry += length;
        if (*entry != ':')
            break;
        *o++ = *entry++;
    }
    *o = '\0';
    return out;
}

bool visit_install(const char *program, InstallVisitor visitor, void *context, bool *gs_known)
{
    Walk w = {visitor, context, true, 0, 0};
    *gs_known = true;
    if (program && program[0] == '/')
        visit_object(w, program, true, nullptr, 0);
    // The Ghostscript pstoedit will run: GS, else its settings, else gs.
    char *from_registry = w.ok ? registry_gs(w) : nullptr;
    const char *gs = getenv("GS");
    if (!gs)
        gs = from_registry ? from_registry : "gs";
    if (w.ok)
        visit_shell_command(w, gs, gs_known);
    free(from_registry);
    visit_list(w, getenv("LD_LIBRARY_PATH"), INSTALL_READ);
    // Ghostscript's resources and fonts, relative entries as the
    // converter is told them.
    const char *settings[] = {"GS_LIB", "GS_FONTPATH"};
    for (const char *setting : settings) {
        char *list = absolute_list(getenv(setting));
        if (getenv(setting) && !list)
            w.ok = false;
        visit_list(w, list, INSTALL_RUN);
        free(list);
    }
    return w.ok;
}

bool visit_fonts(InstallVisitor visitor, void *context)
{
    Walk w = {visitor, context, true, 0, 0};
    read_fontconfig(w);
    const char *h = home();
    char *data = xdg_dir(w, "XDG_DATA_HOME", ".local/share");
    char *user_fonts[] = {h ? joined(w, h, ".fonts") : nullptr, data ? joined(w, data, "fonts") : nullptr};
    for (char *dir : user_fonts) {
        if (dir)
            visit_links(w, dir, 0);
        free(dir);
    }
    free(data);
    return w.ok;
}
