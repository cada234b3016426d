# Writes TnvErr.java, the error codes by their TNV_ERR_ names, from the
# rows of the system error table, so the Java tests name codes as the C++
# ones do.
file(STRINGS ${ERRTABLE} rows REGEX "^TNV_ERRROW\\(")
set(out "package tarnvale.jdbc2;\n\n/** Codes of the system error table (generated). */\npublic final class TnvErr {\n    private TnvErr() {}\n")
foreach(row ${rows})
  if(row MATCHES "^TNV_ERRROW\\(([0-9]+), ([A-Z0-9_]+),")
    string(APPEND out "    public static final int TNV_ERR_${CMAKE_MATCH_2} = ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
string(APPEND out "}\n")
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
