// Persistent services of the rulebook: services the broker starts at start-up
// and keeps running.
#include <cstdlib>

#include "broker/rulebook/rulebook.h"
#include "foundation/tnvalloc.h"

namespace tnv {

void add_persistent_service(TNV_list *list, TNV_Cfg *image) {
    auto *s = static_cast<persistent_service *>(s_alloc(1, sizeof(persistent_service)));
    s->name = s_strdup(image->cur_key);
    s->section = s_strdup(image->cur_value ? image->cur_value : "");
    TNV_list_add(list, s);
}

void free_persistent_service(void *element) {
    auto *s = static_cast<persistent_service *>(element);
    if (!s)
        return;
    // The program belongs to the program-section list.
    std::free(s->name);
    std::free(s->section);
    std::free(s);
}

}  // namespace tnv
