// Fuzzes the ini parser, look-ups, edits, merge and the commit layout: any
// file text must load (or be refused) without a crash, and a committed
// image must read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tnvcfg.h"

namespace {

std::string scratch_path() {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/tnv_fuzz_ini." + std::to_string(getpid());
}

bool put(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = scratch_path();
    if (!put(path, data, size)) return 0;
    tnv::TNV_Cfg *cfg = nullptr;
    if (tnv::TNV_Cfg_init(&cfg, path.c_str()) != 0) return 0;

    // Walk every entry, then look each key up again (a look-up moves the
    // iteration cursor, so not while walking).
    std::vector<std::pair<std::string, std::string>> keys;
    std::string first_section, first_key;
    tnv::TNV_Cfg_rewind(cfg);
    while (tnv::TNV_Cfg_nextentry(cfg) == 0) {
        if (cfg->cur_section && first_section.empty()) first_section = cfg->cur_section;
        if (cfg->cur_section && cfg->cur_key) {
            if (first_key.empty()) first_key = cfg->cur_key;
            if (keys.size() < 64) keys.emplace_back(cfg->cur_section, cfg->cur_key);
        }
    }
    // (A key of a repeated section may not be found: only the first section
    // of a name is searched.)
    for (const auto &k : keys) {
        int32_t n;
        tnv::TNV_Cfg_getlong(cfg, k.first.c_str(), k.second.c_str(), &n);
    }
    if (!first_section.empty()) {
        tnv::TNV_Cfg_write(cfg, first_section.c_str(), "fuzz", "value ;c");
        if (!first_key.empty()) tnv::TNV_Cfg_write(cfg, first_section.c_str(), first_key.c_str(), nullptr);
    }
    tnv::TNV_Cfg_write(cfg, "added", "k", "v");
    tnv::cfg_merge(cfg, cfg);
    if (size % 3 == 0 && !first_section.empty()) tnv::TNV_Cfg_write(cfg, first_section.c_str(), nullptr, nullptr);
    if (tnv::TNV_Cfg_commit(cfg) == 0) {
        // The committed layout parses again.
        tnv::TNV_Cfg *again = nullptr;
        if (tnv::TNV_Cfg_init(&again, path.c_str()) != 0) __builtin_trap();
        const char *v = nullptr;
        if (tnv::TNV_Cfg_getstring(again, "added", "k", &v) != 0 || strcmp(v, "v") != 0) __builtin_trap();
        tnv::TNV_Cfg_done(again);
        tnv::TNV_Cfg_refresh(cfg);
    }
    tnv::TNV_Cfg_done(cfg);
    unlink(path.c_str());
    return 0;
}
