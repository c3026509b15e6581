// The image-parser registry, the engine's own "vtx" parser, and the texture loader. Parsers
// are destroyed only through the clean-up hook of their auxiliary block, never by delete, so a
// parser made by another module frees itself with its own allocator.
#include "image_parser.h"

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dsl {

ImageParser::~ImageParser() = default;

bool ImageParser::is_type(unsigned int id) const { return id == type_id(); }

unsigned int ImageParser::type_id() const { return aux_ == nullptr ? 0 : aux_->kind; }

}  // namespace dsl

namespace engine {

namespace {

struct Registered {
  std::string name;
  dsl::GeneralImageParser::Test test;
  dsl::GeneralImageParser::Factory factory;
};

struct Registry {
  std::mutex mutex;
  std::vector<Registered> parsers;
};

Registry& registry() {
  static Registry parsers;
  return parsers;
}

// The engine's raw texture: "VLDTEX01", u32 width, u32 height, then BGRA pixels.
constexpr char kVtxMagic[8] = {'V', 'L', 'D', 'T', 'E', 'X', '0', '1'};
constexpr std::size_t kVtxHeader = 16;
constexpr unsigned int kVtxKind = 0x565458;

class VtxParser final : public dsl::ImageParser {
 public:
  VtxParser() {
    aux_block_.kind = kVtxKind;
    aux_block_.cleanup = &VtxParser::cleanup;
    aux_ = &aux_block_;
    new (archive_) dsl::Archive(std::string(), nullptr, 0, 0, false, 0);
  }
  ~VtxParser() override { archive()->~Archive(); }

  static bool test(dsl::Archive& archive) {
    if (archive.size() < kVtxHeader) return false;
    const std::int64_t position = archive.position();
    char magic[8];
    archive.checked_read_raw(reinterpret_cast<unsigned char*>(magic), sizeof magic);
    archive.seek(position);
    return std::memcmp(magic, kVtxMagic, sizeof magic) == 0;
  }
  static dsl::ImageParser* create() { return new VtxParser(); }
  static void cleanup(void* aux_word) {
    if (aux_word == nullptr) return;
    delete reinterpret_cast<VtxParser*>(static_cast<unsigned char*>(aux_word) - 8);
  }

  void open() override {
    dsl::Archive& source = *archive();
    source.seek(0);
    unsigned char header[kVtxHeader];
    source.checked_read_raw(header, sizeof header);
    std::uint32_t width, height;
    std::memcpy(&width, header + 8, 4);
    std::memcpy(&height, header + 12, 4);
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (bytes != source.size() - kVtxHeader) throw std::runtime_error("vtx: wrong pixel count");
    pixels_.resize(bytes);
    if (bytes != 0) source.checked_read_raw(pixels_.data(), bytes);
    format_.pixel_format = kBGRA8;
    format_.width = static_cast<int>(width);
    format_.height = static_cast<int>(height);
  }
  void close() override { std::vector<unsigned char>().swap(pixels_); }
  bool dynamic() const override { return false; }
  void format(Format& out) const override { out = format_; }
  int mip_levels() const override { return 1; }
  int slices() const override { return 1; }
  void set_slice(int) override {}
  bool srgb() const override { return false; }
  void produce(unsigned char* destination, unsigned char*, const Format&) const override {
    if (!pixels_.empty()) std::memcpy(destination, pixels_.data(), pixels_.size());
  }

 private:
  Aux aux_block_;
  std::vector<unsigned char> pixels_;
  Format format_;
};

// Destroys a parser through its own clean-up hook.
struct ParserHandle {
  dsl::ImageParser* parser;
  ~ParserHandle() {
    unsigned char* base = reinterpret_cast<unsigned char*>(parser);
    dsl::ImageParser::Aux* aux;
    std::memcpy(&aux, base + 8, sizeof aux);
    aux->cleanup(base + 8);
  }
};

const Registered& choose_parser(dsl::Archive& archive, std::vector<Registered>& parsers) {
  for (const Registered& candidate : parsers) {
    const std::int64_t position = archive.position();
    const bool takes = candidate.test(archive);
    if (archive.position() != position)
      throw std::runtime_error("image parser '" + candidate.name + "' moved the read position");
    if (takes) return candidate;
  }
  throw std::runtime_error("no image parser takes '" + archive.name() + "'");
}

}  // namespace

void register_builtin_parsers() {
  dsl::GeneralImageParser::register_parser("vtx", &VtxParser::test, &VtxParser::create);
}

Texture load_texture(dsl::Archive&& archive) {
  std::vector<Registered> parsers;
  {
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    parsers = all.parsers;
  }
  const Registered& chosen = choose_parser(archive, parsers);
  ParserHandle handle{chosen.factory()};
  dsl::ImageParser& parser = *handle.parser;
  dsl::Archive* slot = parser.archive();
  slot->~Archive();
  new (slot) dsl::Archive(std::move(archive));
  parser.open();
  if (!parser.is_type(parser.type_id())) throw std::runtime_error("parser of no type");
  dsl::ImageParser::Format format;
  parser.format(format);
  if (format.pixel_format != dsl::ImageParser::kBGRA8 || format.width < 0 || format.height < 0)
    throw std::runtime_error("unsupported pixel format " + std::to_string(format.pixel_format));
  Texture texture;
  texture.parser = chosen.name;
  texture.width = format.width;
  texture.height = format.height;
  texture.mips = parser.mip_levels();
  texture.slices = parser.slices();
  texture.srgb = parser.srgb();
  texture.pixels.assign(static_cast<std::size_t>(format.width) * format.height * 4, '\0');
  parser.produce(reinterpret_cast<unsigned char*>(&texture.pixels[0]), nullptr, format);
  parser.close();
  return texture;
}

}  // namespace engine

namespace dsl {

void GeneralImageParser::register_parser(const std::string& name, Test test, Factory factory) {
  engine::Registry& all = engine::registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  for (engine::Registered& entry : all.parsers) {
    if (entry.name == name) {
      entry.test = test;
      entry.factory = factory;
      return;
    }
  }
  all.parsers.push_back({name, test, factory});
}

}  // namespace dsl
