// Pieces shared by the library's positioned and bulk statements: names as
// the statement text needs them, and parameter rows copied cell by cell from
// the keyset and the rowset data. Internal to the cursor library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cursorlib/colrecs.h"
#include "cursorlib/scsframe.h"
#include "datamodel/dataset.h"

namespace tnv::scspos {

constexpr uint32_t ROW_COUNT_OPTION = 0x32010000;

void FreeDs(Dataset *ds);

// The values and column list a caller hands over with SetPos or a bulk
// operation: freed when the call returns, whatever it answers.
struct HandedOver {
    Dataset *values;
    uint16_t *columns;
    ~HandedOver()
    {
        FreeDs(values);
        std::free(columns);
    }
};
// A name enclosed in the quote character, quote characters inside doubled;
// names that arrive enclosed already (in the quote character or brackets)
// are kept.
std::string Quoted(const char *name, char q);
// The base column name of result column c (0-based); NULL for an expression.
const char *BaseName(const ScsState *s, uint32_t c);
// The first table of the statement, with its owner; empty when unknown.
std::string TableName(const ScsState *s);

// A parameter list built cell by cell, each cell copied from a row of a
// source Dataset.
struct Params {
    std::vector<std::pair<const Coldata *, int32_t>> cells;

    bool add(const Coldata *c, int32_t row)
    {
        if (ctype_is_long(c->type))
            return false;
        cells.emplace_back(c, row);
        return true;
    }

    Dataset *build() const
    {
        auto *ds = static_cast<Dataset *>(std::calloc(1, sizeof(Dataset)));
        if (!ds || Dataset_Init(ds, static_cast<uint16_t>(cells.size())) != TNV_OK) {
            std::free(ds);
            return nullptr;
        }
        for (size_t i = 0; i < cells.size(); i++)
            ds->cols[i] = Coldata{cells[i].first->type, cells[i].first->len, nullptr, nullptr};
        ds->ncols = static_cast<uint16_t>(cells.size());
        if (Dataset_AllocColumns(ds, 1) != TNV_OK) {
            FreeDs(ds);
            return nullptr;
        }
        ds->nrows = 1;
        for (size_t i = 0; i < cells.size(); i++) {
            const Coldata *c = cells[i].first;
            int32_t r = cells[i].second;
            ds->cols[i].ind[0] = c->ind ? c->ind[r] : static_cast<indicator_t>(IND_VALUE);
            std::memcpy(ds->cols[i].data, Dataset_Cell(c, r), c->len);
        }
        return ds;
    }
};

struct Run {
    ScsState *s;
    DrvOps *ops;

    // One statement with its parameters; the rows it changed, or -1.
    int32_t exec(const std::string &text, const Params &p)
    {
        // The cursor no longer holds a key-window select prepared.
        std::free(s->windowText);
        s->windowText = nullptr;
        if (ops->Prepare(s->aux1, text.c_str()) != TNV_OK)
            return -1;
        Dataset *ds = p.build();
        if (!ds || ops->Parameters(s->aux1, ds) != TNV_OK || ops->Execute(s->aux1) != TNV_OK)
            return -1;
        int32_t n = 0;
        int16_t rl = 0;
        if (ops->GetDrvParameter(s->aux1, ROW_COUNT_OPTION, &n, sizeof n, &rl) != TNV_OK)
            return -1;
        (void)ops->Close(s->aux1);
        return n;
    }
};

// Whether the cursor's rowset rows have their keys in memory: keyset-
// driven, mixed and dynamic cursors, and static ones keyed row for row.
bool KeyedForPositioning(const ScsState *s);

// The key column of key value column c.
const ColumnRef *KeyColumn(const ScsState *s, uint16_t c);
// The key predicate and its parameters for keyset row k (window-relative).
bool KeyWhere(const ScsState *s, int32_t k, std::string *where, Params *p);
// The guard of value concurrency for rowset-data row r: false when r is
// not held.
bool ValueWhere(const ScsState *s, int32_t r, std::string *where, Params *p);

}  // namespace tnv::scspos
