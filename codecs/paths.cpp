// Outbound paths ("r1&ap1>": a path ending in a type character, then an
// articulation point name and ">") and articulation points (a plain name
// "X", or a marked one "Y>").
#include <string_view>

#include "MR_api.h"
#include "codecs/list.h"

namespace qor::codec {
namespace {

constexpr auto npos = std::string_view::npos;

Status compose_outbound_path(const char* path, const char* point, char* out) noexcept {
  Text value;
  if (path != nullptr) value.add(path);
  if (point != nullptr) value.add(point).add('>');
  if (!value.ok()) return Code::failed;
  value.copy_to(out);
  return Code::ok;
}

Status decompose_outbound_path(char* path, char* point, std::string_view value) noexcept {
  std::optional<std::string_view> path_text;
  std::string_view rest = value;
  if (const auto type = rest.find_last_of(kTypeChars); type != npos) {
    path_text = rest.substr(0, type + 1);
    rest = rest.substr(type + 1);
  }
  std::optional<std::string_view> point_text;
  if (!rest.empty()) {
    const auto gt = rest.find('>');
    if (gt == npos) return Code::failed;
    point_text = rest.substr(0, gt);
  }
  return write_outputs({{path, path_text}, {point, point_text}}) ? Code::ok : Code::failed;
}

Status compose_articulation_point(const char* plain, const char* marked, char* out) noexcept {
  Text value;
  if (plain != nullptr)
    value.add(plain);
  else
    value.add(marked).add('>');
  if (!value.ok()) return Code::failed;
  value.copy_to(out);
  return Code::ok;
}

Status decompose_articulation_point(char* plain, char* marked, std::string_view value) noexcept {
  const auto gt = value.find('>');
  const bool ok =
      gt != npos ? write_outputs({{marked, value.substr(0, gt)}}) : write_outputs({{plain, value}});
  return ok ? Code::ok : Code::failed;
}

}  // namespace
}  // namespace qor::codec

namespace codec = qor::codec;

extern "C" {

QOR_API int MR_composeOutboundPath(const char* path, const char* point, char* out) {
  return qor::c_call(qor::Code::failed, [&] {
    return out != nullptr && (path != nullptr || point != nullptr)
               ? codec::compose_outbound_path(path, point, out)
               : codec::illegal_parameters();
  });
}

QOR_API int MR_decomposeOutboundPath(char* path, char* point, const char* value) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(path, point, value) ? codec::decompose_outbound_path(path, point, value)
                                            : codec::illegal_parameters();
  });
}

QOR_API int MR_composeArticulationPoint(const char* plain, const char* marked, char* out) {
  return qor::c_call(qor::Code::failed, [&] {
    return out != nullptr && (plain == nullptr) != (marked == nullptr)
               ? codec::compose_articulation_point(plain, marked, out)
               : codec::illegal_parameters();
  });
}

QOR_API int MR_decomposeArticulationPoint(char* plain, char* marked, const char* value) {
  return qor::c_call(qor::Code::failed, [&] {
    return codec::given(plain, marked, value) && *value != '\0'
               ? codec::decompose_articulation_point(plain, marked, value)
               : codec::illegal_parameters();
  });
}

}  // extern "C"
