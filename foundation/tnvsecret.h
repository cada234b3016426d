// Secrets: wiping and freeing a password copy, and masking the password
// values of attribute texts (connection strings, connect options) before
// they are logged, traced or shown.
//
// Every heap copy of a password is released through secret_free, so the
// bytes are gone before the block goes back to the allocator; every text
// that may carry a password (PWD=, Password=) goes through masked_passwords
// before it reaches a log line, a trace file or a reply.
//
// Ownership: secret_free takes the block; masked_passwords returns a new
// string. Threads: both may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tnv {

// Overwrites s up to its terminator (in a way the compiler may not drop),
// then frees it. NULL is ignored.
void secret_free(char *s);
// The same for the first n bytes of a block that may hold NUL bytes.
void secret_free(char *s, size_t n);
// The same for a string object: its bytes are overwritten, then it is
// emptied and its storage given back.
void secret_free(std::string &s);

// text with the value of every PWD or Password attribute (names compared
// without regard to case or surrounding blanks) replaced by "****".
// Attributes are split at ';' outside braces, name and value at the first
// '=' outside braces; a braced value is attribute text of its own, and a
// text in double quotes is masked inside them. NULL gives "".
std::string masked_passwords(const char *text);
// text read the same way with every PWD or Password attribute left out
// (with its separator); the names of those attributes, as written, are
// appended to removed when it is not NULL. For texts shown to everyone.
std::string without_passwords(const char *text, std::vector<std::string> *removed);

}  // namespace tnv
