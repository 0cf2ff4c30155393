// The request lock the cache stage took, removed by path once the exchange
// no longer needs it.
#pragma once

#include <unistd.h>

namespace vexlo {

class lock_file_remover {
public:
    // path is the cache stage's lock path buffer; empty means no lock.
    explicit lock_file_remover(const char* path) noexcept : path_(path) {}
    ~lock_file_remover() { remove(); }
    lock_file_remover(const lock_file_remover&) = delete;
    lock_file_remover& operator=(const lock_file_remover&) = delete;

    // Removes the lock file now; only the first call acts, and the outcome
    // of the removal is not examined.
    void remove() noexcept {
        if (!removed_ && path_[0] != '\0') ::unlink(path_);
        removed_ = true;
    }

private:
    const char* path_;
    bool removed_ = false;
};

}  // namespace vexlo
