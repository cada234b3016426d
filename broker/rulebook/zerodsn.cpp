// Zero-configuration entries: the data sources announced by DNS service
// discovery. Their attribute text may hold a password; it is masked with
// masked_passwords wherever it is shown.
#include <cstdlib>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"
#include "foundation/tnvsecret.h"

namespace tnv {

void add_zeroconfig_entry(TNV_list *list, TNV_Cfg *image) {
    auto *z = static_cast<zeroconfig_entry *>(s_alloc(1, sizeof(zeroconfig_entry)));
    z->name = s_strdup(image->cur_key);
    z->attributes = s_strdup(image->cur_value ? image->cur_value : "");
    TNV_list_add(list, z);
}

void free_zeroconfig_entry(void *element) {
    auto *z = static_cast<zeroconfig_entry *>(element);
    if (!z)
        return;
    std::free(z->name);
    secret_free(z->attributes);
    std::free(z);
}

}  // namespace tnv
