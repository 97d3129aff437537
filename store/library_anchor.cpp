// The shared library's own translation unit: everything else comes from the
// qor_core archive, linked whole so that every exported function is present.
namespace qor {
[[maybe_unused]] static const char kLibraryName[] = "QORCfgApi";
}
