// The configuration file of any bytes: Config::init refuses it with a line or accepts it, never
// a crash or an escaped exception. The database and the symbol table of a configuration that
// names them are replaced by a database that refuses connections at once and the test symbol
// table, so that a run never waits on the network nor reads whatever file the input names.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backtest/Config.h"
#include "fuzz_util.h"

namespace {

const char* const kNoDatabase = "mongodb://127.0.0.1:1/?connectTimeoutMS=100&serverSelectionTimeoutMS=100";

// The input with its outside resources made harmless; the input itself when it is no object.
std::string tamed(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) || !root.isObject()) return text;
  Json::Value& ref = root["reference_data"];
  if (!ref.isObject()) return text;
  ref["symbol_file_path"] = qnbt::fuzz::symbolTable();
  if (ref["db"].isObject()) ref["db"]["uri"] = kNoDatabase;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tamed(std::string(reinterpret_cast<const char*>(data), size));
  const std::string& path =
      qnbt::fuzz::scratchFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ".json");
  qn::backtest::Config config;
  (void)config.init(path);
  return 0;
}
