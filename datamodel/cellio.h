// Unaligned reads and writes of cell values: a data set's cells sit at
// whatever offset their column's width gives, so values go through memcpy.
#pragma once

#include <cstring>

namespace tnv::cell {

template <class T>
T load(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(unsigned char *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

}  // namespace tnv::cell
