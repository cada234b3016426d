// The dataset cache: fill through the driver, spill, read windows back.
#include "datamodel/dsc.h"

#include <cstring>

#include "datamodel/dataset.h"
#include "datamodel/errtable.h"
#include "datamodel/srlz.h"

namespace tnv {

void DSC_Init(DSC *dsc)
{
    if (!dsc)
        return;
    dsc->state = DSC_CLOSED;
    dsc->data = nullptr;
    dsc->index = nullptr;
    dsc->window = DSC_WINDOW;
}

int DSC_Open(DSC *dsc)
{
    if (!dsc)
        return TNV_ERR_GENERAL;
    DSC_Close(dsc);
    // tmpfile: created unlinked, so it vanishes at close or exit and no
    // other process can open it by name.
    dsc->data = std::tmpfile();
    dsc->index = std::tmpfile();
    if (!dsc->data || !dsc->index) {
        DSC_Close(dsc);
        return TNV_ERR_GENERAL;
    }
    dsc->state = DSC_OPEN;
    return TNV_OK;
}

void DSC_Close(DSC *dsc)
{
    if (!dsc)
        return;
    if (dsc->data)
        std::fclose(dsc->data);
    if (dsc->index)
        std::fclose(dsc->index);
    dsc->data = nullptr;
    dsc->index = nullptr;
    dsc->state = DSC_CLOSED;
}

int DSC_Fill(DSC *dsc, const DBI *driver, handle_t cursor, Dataset *ds, int32_t *total)
{
    if (!dsc || !ds || dsc->state != DSC_OPEN)
        return TNV_ERR_GENERAL;
    if (!driver || !driver->ops || !driver->ops->Fetch)
        return TNV_ERR_GENERAL;
    auto fetch = driver->ops->Fetch;
    int32_t fetched = 0;
    int rc = TNV_OK;
    Dataset_Done(ds);
    for (;;) {
        int32_t got;
        if (ds->nrows_alloc == 0) {
            Dataset_Done(ds);
            rc = fetch(cursor, DSC_FETCH_ROWS, ds);
            got = ds->nrows;
        } else {
            Dataset batch{};
            rc = fetch(cursor, DSC_FETCH_ROWS, &batch);
            got = batch.nrows;
            if (rc == TNV_OK)
                rc = Dataset_Grow(ds, &batch);
            Dataset_Done(&batch);
        }
        if (rc != TNV_OK)
            break;
        if (dsc->state == DSC_SPILLED || ds->nrows > DSC_SPILL_ROWS) {
            int ok = dsc->state == DSC_SPILLED ? Dataset_SrlzAppend(dsc->data, dsc->index, ds)
                                               : Dataset_SrlzSubset(SRLZ_WRITE, dsc->data, dsc->index, ds, 0, 0);
            if (!ok) {
                rc = TNV_ERR_GENERAL;
                break;
            }
            dsc->state = DSC_SPILLED;
            Dataset_Done(ds);
        }
        fetched += got;
        // A back end may bring fewer rows than asked before the end (one at
        // a time for long columns): only an empty fetch ends the result.
        if (got == 0)
            break;
    }
    if (total)
        *total = fetched;
    return rc;
}

int DSC_SyncWindowPos(DSC *dsc, int32_t row, int32_t n, int32_t *start, Dataset *ds)
{
    if (!dsc || !start || !ds || dsc->state != DSC_SPILLED || row < 0 || n <= 0)
        return TNV_ERR_GENERAL;
    uint16_t ncols;
    int32_t total;
    if (!Dataset_SrlzTotal(dsc->data, &ncols, &total) || row >= total)
        return TNV_ERR_GENERAL;
    // A block that runs past the end is served up to the last row.
    int64_t want_end = static_cast<int64_t>(row) + n;
    if (want_end > total)
        want_end = total;
    int64_t window = dsc->window;
    if (*start != -1 && row >= *start && window >= 2ll * n && *start + window >= static_cast<int64_t>(row) + n &&
        want_end <= static_cast<int64_t>(*start) + ds->nrows)
        return TNV_OK;
    if (window < 2ll * n) {
        window = 2ll * n;
        dsc->window = static_cast<uint32_t>(window);
    }
    int64_t first = row - (window - n) / 2;
    if (first < 0)
        first = 0;
    Dataset_Done(ds);
    int32_t max = window > INT32_MAX ? INT32_MAX : static_cast<int32_t>(window);
    if (!Dataset_SrlzSubset(SRLZ_READ, dsc->data, dsc->index, ds, static_cast<int32_t>(first), max))
        return TNV_ERR_GENERAL;
    *start = static_cast<int32_t>(first);
    return TNV_OK;
}

}  // namespace tnv
