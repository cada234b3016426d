// Version string shared by every program's usage and version texts.
namespace tnv {
extern const char tnv_version_text[];
const char tnv_version_text[] = "0.1";
}
