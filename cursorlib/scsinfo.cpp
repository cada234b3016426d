// SQLGetInfo answers through a back end's driver parameters. Kept apart
// from the frame: it needs only a DBI, not the back end's registries.
#include <cstring>

#include "cursorlib/scsframe.h"
#include "datamodel/errtable.h"

namespace tnv {

int SC_GetInfo(DBI *dbi, handle_t connection, uint32_t type, void *buffer, int32_t length, int16_t *retlen)
{
    static const uint32_t intTypes[] = {8, 26, 28, 43, 44, 72, 78, 79, 80, 82, 83, 85, 92, 93};
    static const uint32_t textTypes[] = {11, 17, 29, 47};
    if (!dbi || !dbi->ops || !dbi->ops->GetDrvParameter)
        return TNV_ERR_NOT_CAPABLE;
    for (uint32_t t : intTypes) {
        if (t != type)
            continue;
        int32_t v = 0;
        int16_t rl = 0;
        int rc = dbi->ops->GetDrvParameter(connection, SCS_PARAM_GETINFO_INT + type, &v, sizeof v, &rl);
        if (rc != TNV_OK)
            return rc;
        if (static_cast<uint16_t>(length) < 4)
            return TNV_ERR_INVALID_ARG;
        if (buffer)
            std::memcpy(buffer, &v, sizeof v);
        if (retlen)
            *retlen = 4;
        return TNV_OK;
    }
    for (uint32_t t : textTypes) {
        if (t != type)
            continue;
        // Zero-filled, and the last byte kept a terminator, so a driver that
        // writes nothing or fills the buffer never leaves it unterminated.
        char text[256] = {};
        int16_t rl = 0;
        int rc = dbi->ops->GetDrvParameter(connection, SCS_PARAM_GETINFO_TEXT + type, text, sizeof text, &rl);
        if (rc != TNV_OK)
            return rc;
        text[sizeof text - 1] = '\0';
        size_t n = std::strlen(text);
        char *out = static_cast<char *>(buffer);
        if (retlen)
            *retlen = static_cast<int16_t>(n);
        if (length < 0 || n >= static_cast<size_t>(length)) {
            if (out && length > 0) {
                std::memcpy(out, text, static_cast<size_t>(length) - 1);
                out[length - 1] = '\0';
            }
            return TNV_ERR_TRUNCATED;
        }
        if (out)
            std::memcpy(out, text, n + 1);
        return TNV_OK;
    }
    return TNV_ERR_OPTION_TYPE;
}

}  // namespace tnv
