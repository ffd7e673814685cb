// What the platform layer's tests share: scratch directories, files,
// settings of the environment, the private directory, standard error.
#ifndef BBOXPDF_TESTS_PLATFORM_HELPERS_H
#define BBOXPDF_TESTS_PLATFORM_HELPERS_H

#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// A scratch directory for one test, removed with everything in it.
class Scratch {
public:
    Scratch()
    {
        char name[] = "/tmp/bboxpdf-platform.XXXXXX";
        path_ = mkdtemp(name);
    }
    ~Scratch()
    {
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << path_;
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Makes this process a kernel without Landlock, for the children it then
// starts: the Landlock probe fails with ENOSYS, as where Landlock is not
// built, and the confinement's other layers still apply. For the death
// tests whose child signals the test itself, which the Landlock domain's
// scope forbids; only in the death test's own process, since a filter
// cannot be taken off again. Another call, when named, fails with the
// error given. False if it cannot be done.
inline bool without_landlock(long other_call = -1, int other_error = 0)
{
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(other_call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(other_error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

inline bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the length of a scope.
class Setting {
public:
    Setting(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Setting()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

// Makes the run's private directory and closes the temporary file in it;
// returns the directory, or "" when it could not be made.
inline std::string make_private_dir()
{
    char *path = nullptr;
    FILE *stream = platform_create_temp(&path);
    if (!stream)
        return "";
    fclose(stream);
    std::string file = path;
    return file.substr(0, file.size() - strlen("/picture.ps"));
}

inline std::string read_file(const std::string &path)
{
    std::string back;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF)
        back += static_cast<char>(c);
    fclose(f);
    return back;
}

// Standard error, sent to a file for the length of a scope.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string &path)
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr()
    {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// The processes whose parent is pid, from /proc.
inline std::vector<long> children_of(long pid)
{
    std::vector<long> children;
    DIR *dir = opendir("/proc");
    if (!dir)
        return children;
    while (dirent *entry = readdir(dir)) {
        char *end;
        long other = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || other <= 0)
            continue;
        std::string text = read_file("/proc/" + std::to_string(other) + "/stat");
        size_t close = text.rfind(')');
        long parent = 0;
        if (close != std::string::npos && sscanf(text.c_str() + close + 2, "%*c %ld", &parent) == 1 &&
            parent == pid)
            children.push_back(other);
    }
    closedir(dir);
    return children;
}

inline void collect(void *context, const char *bytes, size_t length)
{
    static_cast<std::string *>(context)->append(bytes, length);
}

#endif
