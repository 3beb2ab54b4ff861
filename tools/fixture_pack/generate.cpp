// Writes the smoke fixture pack, the header that pins it and the unit that names its directory.
//
//   fixture_pack_generator <pack directory> <header path> <source path>
//
// The header reads the same wherever the build tree is; only the small unit that defines ROOT
// names the directory.
//
// The pack holds one asset, "fixture.glider": a small glider built from boxes (fuselage, wing,
// tail fin and stabiliser) with vertex colours, standing on y = 0 with its nose toward +z. The
// output is the same byte for byte on every run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"

namespace {

namespace json = sl_platform::json;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Vec3 {
  float x, y, z;
};
struct Color {
  float r, g, b, a;
};

struct Mesh {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;
  std::vector<Color> colors;
  std::vector<std::uint32_t> indices;

  // An axis-aligned box from `lo` to `hi`, four vertices per face with the face's normal,
  // counter-clockwise seen from outside.
  void box(Vec3 lo, Vec3 hi, Color color) {
    const Vec3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                       {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
    struct Face {
      int v[4];
      Vec3 n;
    };
    const Face faces[6] = {
        {{4, 5, 6, 7}, {0, 0, 1}},  {{1, 0, 3, 2}, {0, 0, -1}}, {{5, 1, 2, 6}, {1, 0, 0}},
        {{0, 4, 7, 3}, {-1, 0, 0}}, {{7, 6, 2, 3}, {0, 1, 0}},  {{0, 1, 5, 4}, {0, -1, 0}},
    };
    for (const Face& f : faces) {
      const auto base = static_cast<std::uint32_t>(positions.size());
      for (int i : f.v) {
        positions.push_back(c[i]);
        normals.push_back(f.n);
        colors.push_back(color);
      }
      for (std::uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + i);
    }
  }
};

Mesh glider() {
  Mesh m;
  const Color hull{0.92f, 0.92f, 0.88f, 1.0f};
  const Color wing{0.95f, 0.45f, 0.08f, 1.0f};
  const Color tail{0.80f, 0.10f, 0.12f, 1.0f};
  const Color canopy{0.10f, 0.25f, 0.55f, 1.0f};
  m.box({-0.22f, 0.10f, -1.60f}, {0.22f, 0.50f, 1.50f}, hull);    // fuselage
  m.box({-0.16f, 0.50f, 0.40f}, {0.16f, 0.72f, 1.10f}, canopy);   // canopy
  m.box({-2.20f, 0.40f, -0.10f}, {2.20f, 0.48f, 0.60f}, wing);    // wing
  m.box({-0.05f, 0.50f, -1.60f}, {0.05f, 1.30f, -1.15f}, tail);   // fin
  m.box({-0.80f, 0.45f, -1.60f}, {0.80f, 0.51f, -1.25f}, tail);   // stabiliser
  return m;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_float(Bytes& out, float f) {
  std::uint32_t bits;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  put32(out, bits);
}

Bytes glb(const Mesh& m) {
  Bytes bin;
  struct View {
    std::size_t offset, length;
  };
  std::vector<View> views;
  auto view = [&](const Bytes& bytes) {
    views.push_back({bin.size(), bytes.size()});
    bin.insert(bin.end(), bytes.begin(), bytes.end());
    while (bin.size() % 4 != 0) bin.push_back(0);
  };
  Bytes positions, normals, colors, indices;
  Vec3 lo = m.positions.front(), hi = m.positions.front();
  for (const Vec3& p : m.positions) {
    put_float(positions, p.x), put_float(positions, p.y), put_float(positions, p.z);
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
  for (const Vec3& n : m.normals) put_float(normals, n.x), put_float(normals, n.y), put_float(normals, n.z);
  for (const Color& c : m.colors) put_float(colors, c.r), put_float(colors, c.g), put_float(colors, c.b), put_float(colors, c.a);
  for (std::uint32_t i : m.indices) put32(indices, i);
  view(positions);
  view(normals);
  view(colors);
  view(indices);

  json::Writer w;
  w.begin_object();
  w.key("asset").begin_object().member("version", "2.0").member("generator", "tessary fixture_pack").end_object();
  w.member("scene", 0);
  w.key("scenes").begin_array().begin_object().key("nodes").begin_array().value(0).end_array().end_object().end_array();
  w.key("nodes").begin_array().begin_object().member("name", "glider").member("mesh", 0).end_object().end_array();
  w.key("meshes").begin_array().begin_object().key("primitives").begin_array().begin_object();
  w.key("attributes").begin_object().member("POSITION", 0).member("NORMAL", 1).member("COLOR_0", 2).end_object();
  w.member("indices", 3).member("material", 0).member("mode", 4);
  w.end_object().end_array().end_object().end_array();
  w.key("materials").begin_array().begin_object().member("name", "glider.paint");
  w.key("pbrMetallicRoughness").begin_object().member("metallicFactor", 0.0).member("roughnessFactor", 0.6).end_object();
  w.end_object().end_array();
  const std::size_t count = m.positions.size();
  w.key("accessors").begin_array();
  w.begin_object().member("bufferView", 0).member("componentType", 5126).member("count", count).member("type", "VEC3");
  w.key("min").begin_array().value(static_cast<double>(lo.x)).value(static_cast<double>(lo.y)).value(static_cast<double>(lo.z)).end_array();
  w.key("max").begin_array().value(static_cast<double>(hi.x)).value(static_cast<double>(hi.y)).value(static_cast<double>(hi.z)).end_array();
  w.end_object();
  w.begin_object().member("bufferView", 1).member("componentType", 5126).member("count", count).member("type", "VEC3").end_object();
  w.begin_object().member("bufferView", 2).member("componentType", 5126).member("count", count).member("type", "VEC4").end_object();
  w.begin_object().member("bufferView", 3).member("componentType", 5125).member("count", m.indices.size()).member("type", "SCALAR").end_object();
  w.end_array();
  w.key("bufferViews").begin_array();
  for (const View& v : views)
    w.begin_object().member("buffer", 0).member("byteOffset", v.offset).member("byteLength", v.length).end_object();
  w.end_array();
  w.key("buffers").begin_array().begin_object().member("byteLength", bin.size()).end_object().end_array();
  w.end_object();
  std::string text = w.take();
  while (text.size() % 4 != 0) text.push_back(' ');

  Bytes out;
  put32(out, 0x46546C67);  // "glTF"
  put32(out, 2);
  put32(out, static_cast<std::uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
  put32(out, static_cast<std::uint32_t>(text.size()));
  put32(out, 0x4E4F534A);  // "JSON"
  out.insert(out.end(), text.begin(), text.end());
  put32(out, static_cast<std::uint32_t>(bin.size()));
  put32(out, 0x004E4942);  // "BIN\0"
  out.insert(out.end(), bin.begin(), bin.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string sha256_hex(const Bytes& bytes) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes));
}

bool write_file(const fs::path& path, const Bytes& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

struct Payload {
  std::string id, path, kind, format;
  Bytes bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fixture_pack_generator <pack directory> <header path> <source path>\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]).lexically_normal();
  const fs::path header = argv[2];
  const fs::path source = argv[3];

  const std::vector<Payload> payloads = {
      {"fixture.provenance", "payloads/provenance.json", "provenance", "json",
       text_bytes("{\"producer\":\"tools/fixture_pack\",\"scope\":\"GPU smoke fixture\"}")},
      {"fixture.collision", "payloads/collision.json", "collision", "json", text_bytes("{\"collision\":\"none\"}")},
      {"fixture.interaction", "payloads/interaction.json", "interaction", "json",
       text_bytes("{\"interaction\":\"none\"}")},
      {"fixture.glider.mesh", "payloads/glider.glb", "mesh", "glb2", glb(glider())},
  };

  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.member("schema", "tessary.asset_pack/1");
  w.member("pack_id", "fixture.v3");
  w.member("content_id", "fixture.glider.content");
  w.member("content_revision", sha256_hex(text_bytes("tessary fixture pack v3")));
  w.member("profile", "compact");
  w.key("producer").begin_object();
  w.member("repository", "tessary_gpu.tools.fixture_pack");
  w.member("revision", std::string(40, '0'));
  w.key("manifests").begin_array().value("fixture.provenance").end_array();
  w.end_object();
  w.key("coordinates").begin_object();
  w.member("units", "metres").member("up", "+y").member("forward", "+z").member("handedness", "right");
  w.end_object();
  w.key("payloads").begin_array();
  for (const Payload& p : payloads) {
    w.begin_object();
    w.member("id", p.id).member("path", p.path).member("bytes", p.bytes.size()).member("sha256", sha256_hex(p.bytes));
    w.member("kind", p.kind).member("format", p.format);
    w.end_object();
  }
  w.end_array();
  w.key("assets").begin_array().begin_object();
  w.member("id", "fixture.glider");
  w.key("depends_on").begin_array().end_array();
  w.key("lods").begin_array().begin_object();
  w.member("level", 0).member("min_distance_mm", 0).member("mesh", "fixture.glider.mesh");
  w.key("materials").begin_array().value("glider.paint").end_array();
  w.end_object().end_array();
  w.key("materials").begin_array().begin_object();
  w.member("id", "glider.paint").member("model", "pbr_metallic_roughness").member("alpha_mode", "opaque");
  w.member("alpha_cutoff_permille", 500).member("metallic_permille", 0).member("roughness_permille", 600);
  w.member("double_sided", false);
  w.end_object().end_array();
  w.key("collision").begin_object().member("id", "fixture.glider.collision").member("payload", "fixture.collision").end_object();
  w.key("interaction").begin_object().member("id", "fixture.glider.interaction").member("payload", "fixture.interaction").end_object();
  w.end_object().end_array();
  w.end_object();
  std::string manifest = w.take();
  manifest.push_back('\n');

  for (const Payload& p : payloads)
    if (!write_file(root / p.path, p.bytes)) return 1;
  const Bytes manifest_bytes = text_bytes(manifest);
  if (!write_file(root / "pack.json", manifest_bytes)) return 1;

  std::string h;
  h += "// Generated by tools/fixture_pack; do not edit.\n#pragma once\n#include <string_view>\n\n";
  h += "namespace tessary::fixture_pack {\n";
  h += "// The directory of the smoke fixture pack, as it was written by the build.\n";
  h += "extern const std::string_view ROOT;\n";
  h += "// SHA-256 of its manifest \"pack.json\".\n";
  h += "inline constexpr std::string_view MANIFEST_SHA256 = \"" + sha256_hex(manifest_bytes) + "\";\n";
  h += "}  // namespace tessary::fixture_pack\n";
  if (!write_file(header, text_bytes(h))) return 1;

  std::string quoted_root;
  for (char c : root.string()) {
    if (c == '"' || c == '\\') quoted_root.push_back('\\');
    quoted_root.push_back(c);
  }
  std::string s;
  s += "// Generated by tools/fixture_pack; do not edit.\n";
  s += "#include <tessary/fixture_pack.hpp>\n\n";
  s += "namespace tessary::fixture_pack {\n";
  s += "constinit const std::string_view ROOT = \"" + quoted_root + "\";\n";
  s += "}  // namespace tessary::fixture_pack\n";
  if (!write_file(source, text_bytes(s))) return 1;
  return 0;
}
