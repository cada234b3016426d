// The rulebook model over arbitrary rulebook text: alias expressions,
// rule actions and keys, reuse rules, program sections, zero-configuration
// attribute texts and [Security] patterns all come from the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "broker/auth.h"
#include "broker/rulebook/rulebook.h"
#include "foundation/tnvlog.h"
#include "foundation/tnvsecret.h"

using namespace tnv;

namespace {

struct Call {
    char *domain, *database, *connectopts, *serveropts, *user, *password;
    int readonly;
    uint32_t clientvalue;
    char *opsys, *application, *machine;
    uint32_t processid;
};

void quiet(log_target *, int, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/fuzzrbXXXXXX";
        dir = mkdtemp(tmpl);
        log_open_callback(quiet, nullptr, 7, 0xFFFFFFFFu, 0);
    }
    std::string path = dir + "/rb.ini";
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);

    TNV_Cfg *image = nullptr;
    if (TNV_Cfg_init(&image, path.c_str()) != 0)
        return 0;
    config = image;
    initialize_configuration(image, 0, 60);

    // Values from the file itself serve as request fields, so aliases and
    // rules meet text they were written for.
    std::string values[3] = {"odbc", "", "x"};
    if (image->count > 0 && image->entries[0].value)
        values[2] = image->entries[0].value;
    for (const auto &v : values) {
        Call call{};
        call.domain = call.database = call.user = call.opsys = call.application = call.machine =
            const_cast<char *>(v.c_str());
        call.readonly = v.size() & 1;
        Call resolved;
        solve_mapping(&call, &resolved);
        solve_mapping_free(&resolved);
        std::string name = v;
        check_security("StartupBy", name.data());
    }
    list_node *cur = nullptr;
    while (auto *z = static_cast<zeroconfig_entry *>(TNV_list_next(config_lists[CONFIG_ZERO_CONFIG], &cur))) {
        masked_passwords(z->attributes);
        zeroconfig_reparse_dsn(z);
    }
    dump_configuration((dir + "/trace").c_str());

    done_configuration();
    config = nullptr;
    TNV_Cfg_done(image);
    return 0;
}
