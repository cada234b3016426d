// The cursor library's three process-wide mutexes.
//
// They are initialised statically, so they exist before any thread starts
// and nothing creates them again: scrs_mtx serialises SQL scanning and
// parsing (the scanner, its symbol table and the parser are process-wide),
// scrs_spl parse-tree expansion, scrs_spl2 a server's connection list and
// its row-version connections. They live for the whole process.
#pragma once

#include <pthread.h>

namespace tnv {

extern pthread_mutex_t scrs_mtx;
extern pthread_mutex_t scrs_spl;
extern pthread_mutex_t scrs_spl2;

// Holds a mutex for a scope.
class scrs_lock {
public:
    explicit scrs_lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~scrs_lock() { pthread_mutex_unlock(&m_); }
    scrs_lock(const scrs_lock &) = delete;
    scrs_lock &operator=(const scrs_lock &) = delete;

private:
    pthread_mutex_t &m_;
};

}  // namespace tnv
