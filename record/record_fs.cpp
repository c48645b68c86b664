// Directory creation, removal and measurement with direct calls. Paths come from the host's
// configuration and names from the time-zone text, so nothing here goes through a command
// interpreter, and removal never follows a symbolic link out of the tree it removes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record/record_internal.h"

namespace ppp::record::fs {
namespace {

// A file or tree of more than 2 GiB is measured and written whole on the 32-bit receiver too.
static_assert(sizeof(off_t) == 8 && sizeof(blkcnt_t) == 8, "built with 64-bit file offsets");

// Deepest directory level walked; each level holds one descriptor while it is walked.
constexpr int kMaxDepth = 64;

bool is_dot_entry(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names of the entries of an open directory that `keep` accepts. Taken in full before anything
// is removed, so that removing does not disturb the listing.
template <typename Keep>
std::vector<std::string> list_entries(DIR *d, Keep keep) {
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        if (!is_dot_entry(e->d_name) && keep(e->d_name)) names.emplace_back(e->d_name);
    }
    return names;
}

void remove_at(int dir_fd, const char *name, int depth);

// Removes everything inside the directory open as `fd`; takes ownership of `fd`.
void clear_dir(int fd, int depth) {
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    const std::vector<std::string> names = list_entries(d, [](const char *) { return true; });
    for (const std::string &n : names) remove_at(dirfd(d), n.c_str(), depth + 1);
    closedir(d);
}

void remove_at(int dir_fd, const char *name, int depth) {
    if (unlinkat(dir_fd, name, 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) return;
    // A directory (never a link to one: O_NOFOLLOW refuses the link itself).
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (depth < kMaxDepth) {
        clear_dir(fd, depth);
    } else {
        close(fd);
    }
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

int open_dir(const char *path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool resource_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

struct Walker {
    uint64_t blocks = 0;                       // 512-byte units
    std::set<std::pair<dev_t, ino_t>> linked;  // inodes with several names, counted once

    bool first_time(const struct stat &st) {
        if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) return true;
        return linked.emplace(st.st_dev, st.st_ino).second;
    }

    // Adds the entries below the directory open as `fd`; takes ownership of `fd`.
    void walk(int fd, int depth) {
        DIR *d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return;
        }
        while (const dirent *e = readdir(d)) {
            if (is_dot_entry(e->d_name)) continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!first_time(st)) continue;
            blocks += static_cast<uint64_t>(st.st_blocks);
            if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
                const int child =
                    openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) walk(child, depth + 1);
            }
        }
        closedir(d);
    }
};

}  // namespace

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void make_dirs(const char *path) {
    std::string p(path);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        p[i] = '\0';
        mkdir(p.c_str(), 0777);
        p[i] = '/';
    }
    if (!p.empty()) mkdir(p.c_str(), 0777);
}

void remove_tree(const char *path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return;
    const size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    remove_entry(dir.c_str(), name.c_str());
}

void remove_entry(const char *dir, const char *name) {
    if (name[0] == '\0' || is_dot_entry(name) || strchr(name, '/') != nullptr) return;
    const int fd = open_dir(dir);
    if (fd < 0) return;
    remove_at(fd, name, 0);
    close(fd);
}

void remove_prefixed(const char *dir, const char *stem) {
    const int fd = open_dir(dir);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    const size_t stem_len = strlen(stem);
    const std::vector<std::string> names = list_entries(d, [&](const char *name) {
        if (name[0] == '.' && stem[0] != '.') return false;
        return strncmp(name, stem, stem_len) == 0;
    });
    for (const std::string &n : names) remove_at(dirfd(d), n.c_str(), 0);
    closedir(d);
}

DuResult used_kib(const char *path, uint64_t *kib) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        return resource_error(errno) ? DuResult::kNoResources : DuResult::kNoSuchPath;
    }
    Walker w;
    w.blocks = static_cast<uint64_t>(st.st_blocks);
    if (S_ISDIR(st.st_mode)) {
        const int fd = open_dir(path);
        if (fd < 0 && resource_error(errno)) return DuResult::kNoResources;
        // An unreadable directory still counts with its own size, as du reports it.
        if (fd >= 0) w.walk(fd, 1);
    }
    *kib = (w.blocks + 1) / 2;  // 512-byte units to KiB, rounded up
    return DuResult::kOk;
}

}  // namespace ppp::record::fs
