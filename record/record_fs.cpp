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
#include "util/clock.h"

namespace ppp::record::fs {
namespace {

// A file or tree of more than 2 GiB is measured and written whole on the 32-bit receiver too.
static_assert(sizeof(off_t) == 8 && sizeof(blkcnt_t) == 8, "built with 64-bit file offsets");

// Directories a walk keeps open below its start, however deep the tree: a deeper directory
// gives its descriptor back while the walk is below it and is opened again, one name at a time
// from the deepest one kept, when the walk comes back to it.
constexpr size_t kHeldDirs = 16;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_entry(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names of the entries of the directory open as `fd` (which stays open) that `keep` accepts,
// taken in full before anything is removed, so that removing does not disturb the listing.
// False with *err set when the directory cannot be read whole.
template <typename Keep>
bool list_entries(int fd, Keep keep, std::vector<std::string> *names, int *err) {
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = own >= 0 ? fdopendir(own) : nullptr;
    if (d == nullptr) {
        *err = errno;
        if (own >= 0) close(own);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) break;
        if (!is_dot_entry(e->d_name) && keep(e->d_name)) names->emplace_back(e->d_name);
    }
    *err = errno;
    closedir(d);
    return *err == 0;
}

bool same_dir(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Depth-first walk below a directory that the caller keeps open, with a bounded number of
// descriptors and no depth limit. Every directory and every file with several names is visited
// once (the same device and inode reached again, by a hard link or a bind mount that loops, is
// passed over). The first place that could not be read is kept in `error`; the walk goes on
// with the rest.
class TreeWalk {
  public:
    explicit TreeWalk(FsError *error) : error_(error) {}
    virtual ~TreeWalk() = default;
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;

    // Marks a directory as reached already (the start of a measurement).
    void reached(const struct stat &st) { dirs_.emplace(st.st_dev, st.st_ino); }

    // Walks the entries `names` of the directory open as `base_fd`, called `base_path`.
    void run(int base_fd, const std::string &base_path, std::vector<std::string> names) {
        stack_.clear();
        Frame base;
        base.name = base_path;
        base.fd = base_fd;
        base.names = std::move(names);
        stack_.push_back(std::move(base));
        // A worker told to stop abandons the walk: it fails, as a walk that could not read the
        // rest of the tree does, and Stop is not held by a large storage.
        while (!stack_.empty()) {
            if (ppp::clock::stop_requested()) {
                fail(path_of(""), ECANCELED);
                while (stack_.size() > 1) {
                    close_frame(stack_.back());
                    stack_.pop_back();
                }
                stack_.clear();  // the start belongs to the caller
                return;
            }
            step();
        }
    }

  protected:
    // An entry of the directory open as `dir_fd`; `first` is false when its inode was reached
    // before. True to walk below it (a directory reached the first time).
    virtual bool visit(int dir_fd, const char *name, const struct stat &st, bool first) = 0;
    // The walk below the directory `name` of `dir_fd` is done.
    virtual void leave(int dir_fd, const char *name) = 0;

    void fail(const std::string &path, int err) {
        if (error_ != nullptr && error_->err == 0) {
            error_->err = err;
            error_->path = path;
        }
    }
    std::string path_of(const char *name) const {
        std::string path;
        for (const Frame &f : stack_) {
            path += f.name;
            if (path.empty() || path.back() != '/') path += '/';
        }
        return path + name;
    }

  private:
    struct Frame {
        std::string name;  // the start's path, below it the name in the directory above
        int fd = -1;       // open while kept, or while its entries are walked
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<std::string> names;  // entries listed on the way in
        size_t next = 0;
    };

    bool first_time(const struct stat &st) {
        if (S_ISDIR(st.st_mode)) return dirs_.emplace(st.st_dev, st.st_ino).second;
        if (st.st_nlink <= 1) return true;
        return linked_.emplace(st.st_dev, st.st_ino).second;
    }

    // Opens frame `i` again from the deepest frame above it that is open, checking that every
    // step reaches the directory it reached on the way in.
    bool reopen(size_t i) {
        size_t j = i;
        while (stack_[j].fd < 0) --j;  // the start is always open
        int fd = stack_[j].fd;
        for (size_t k = j + 1; k <= i; ++k) {
            const int next = openat(fd, stack_[k].name.c_str(), kDirFlags);
            const int err = errno;
            if (fd != stack_[j].fd) close(fd);
            fd = next;
            if (fd < 0 || !same_dir(fd, stack_[k].dev, stack_[k].ino)) {
                if (fd >= 0) close(fd);
                fail(path_of(""), fd < 0 ? err : ESTALE);
                return false;
            }
        }
        stack_[i].fd = fd;
        return true;
    }

    void close_frame(Frame &f) {
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
    }

    void step() {
        const size_t top = stack_.size() - 1;
        Frame &f = stack_[top];
        if (f.next == f.names.size()) {
            if (top == 0) {  // the start belongs to the caller
                stack_.clear();
                return;
            }
            const std::string name = std::move(f.name);
            close_frame(f);
            stack_.pop_back();
            if (stack_.back().fd >= 0 || reopen(top - 1)) {
                leave(stack_.back().fd, name.c_str());
            } else {
                stack_.back().next = stack_.back().names.size();
            }
            return;
        }
        const std::string name = f.names[f.next++];
        struct stat st;
        if (fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(path_of(name.c_str()), errno);  // gone meanwhile: fine
            return;
        }
        if (!visit(f.fd, name.c_str(), st, first_time(st)) || !S_ISDIR(st.st_mode)) return;
        const int fd = openat(f.fd, name.c_str(), kDirFlags);
        if (fd < 0) {
            if (errno != ENOENT) fail(path_of(name.c_str()), errno);
            return;
        }
        Frame child;
        child.name = name;
        child.fd = fd;
        child.dev = st.st_dev;
        child.ino = st.st_ino;
        int err = 0;
        if (!list_entries(
                fd, [](const char *) { return true; }, &child.names, &err)) {
            fail(path_of(name.c_str()), err);
        }
        // Deeper than the kept levels, the directory above gives its descriptor back.
        if (top > kHeldDirs) close_frame(stack_[top]);
        stack_.push_back(std::move(child));
    }

    FsError *error_;
    std::vector<Frame> stack_;
    std::set<std::pair<dev_t, ino_t>> dirs_;    // directories reached
    std::set<std::pair<dev_t, ino_t>> linked_;  // files with several names reached
};

// Adds up the 512-byte blocks of what it reaches, every inode once.
class Measure : public TreeWalk {
  public:
    using TreeWalk::TreeWalk;
    uint64_t blocks = 0;

  protected:
    bool visit(int, const char *, const struct stat &st, bool first) override {
        if (first) blocks += static_cast<uint64_t>(st.st_blocks);
        return first;
    }
    void leave(int, const char *) override {}
};

// Removes what it reaches, as "rm -rf" does: files and links (never what a link points to), then
// each directory once it is empty. A directory reached again (a bind mount looping back) is left
// alone and cannot be removed.
class Remove : public TreeWalk {
  public:
    using TreeWalk::TreeWalk;

  protected:
    bool visit(int dir_fd, const char *name, const struct stat &st, bool first) override {
        if (S_ISDIR(st.st_mode)) {
            if (!first) fail(path_of(name), ELOOP);
            return first;
        }
        if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) fail(path_of(name), errno);
        return false;
    }
    void leave(int dir_fd, const char *name) override {
        if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            fail(path_of(name), errno);
        }
    }
};

int open_dir(const char *path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool gone(int dir_fd, const char *name) {
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Removes the entries `names` of the directory `dir`; true when every one is gone.
bool remove_names(const char *dir, int dir_fd, std::vector<std::string> names, FsError *error) {
    FsError own;
    FsError *e = error != nullptr ? error : &own;
    Remove remove(e);
    const std::vector<std::string> wanted = names;
    remove.run(dir_fd, dir, std::move(names));
    bool all_gone = true;
    for (const std::string &n : wanted) {
        if (gone(dir_fd, n.c_str())) continue;
        all_gone = false;
        if (e->err == 0) {
            e->err = EBUSY;
            e->path =
                std::string(dir) + (dir[0] != '\0' && dir[strlen(dir) - 1] == '/' ? "" : "/") + n;
        }
    }
    return all_gone;
}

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

bool remove_tree(const char *path, FsError *error) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return false;
    const size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    return remove_entry(dir.c_str(), name.c_str(), error);
}

bool remove_entry(const char *dir, const char *name, FsError *error) {
    if (name[0] == '\0' || is_dot_entry(name) || strchr(name, '/') != nullptr) return false;
    const int fd = open_dir(dir);
    if (fd < 0) {
        if (error != nullptr && error->err == 0) *error = FsError{errno, dir};
        return false;
    }
    const bool done = remove_names(dir, fd, {name}, error);
    close(fd);
    return done;
}

bool remove_prefixed(const char *dir, const char *stem, FsError *error) {
    const int fd = open_dir(dir);
    if (fd < 0) {
        if (error != nullptr && error->err == 0) *error = FsError{errno, dir};
        return false;
    }
    const size_t stem_len = strlen(stem);
    std::vector<std::string> names;
    int err = 0;
    const bool listed = list_entries(
        fd,
        [&](const char *name) {
            if (name[0] == '.' && stem[0] != '.') return false;
            return strncmp(name, stem, stem_len) == 0;
        },
        &names, &err);
    if (!listed && error != nullptr && error->err == 0) *error = FsError{err, dir};
    const bool done = remove_names(dir, fd, std::move(names), error) && listed;
    close(fd);
    return done;
}

DuResult used_kib(const char *path, uint64_t *kib, FsError *error) {
    FsError own;
    FsError *e = error != nullptr ? error : &own;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DuResult::kNoSuchPath;
        *e = FsError{errno, path};
        return DuResult::kIncomplete;
    }
    Measure measure(e);
    measure.blocks = static_cast<uint64_t>(st.st_blocks);
    if (S_ISDIR(st.st_mode)) {
        const int fd = open_dir(path);
        std::vector<std::string> names;
        int err = 0;
        if (fd < 0) {
            *e = FsError{errno, path};
        } else {
            if (!list_entries(
                    fd, [](const char *) { return true; }, &names, &err)) {
                *e = FsError{err, path};
            }
            measure.reached(st);
            measure.run(fd, path, std::move(names));
            close(fd);
        }
    }
    *kib = (measure.blocks + 1) / 2;  // 512-byte units to KiB, rounded up
    return e->err == 0 ? DuResult::kOk : DuResult::kIncomplete;
}

}  // namespace ppp::record::fs
