// The reference-data loader's command line: asked for help it shows its usage and succeeds, as
// the test-data writer does; a command line it cannot use shows the usage and fails. A file it
// cannot read or parse loads nothing and is named with its line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "qnMongoDB/QNMongoDB.h"
#include "support/programs.h"
#include "support/mongo_server.h"
#include "support/temp_dir.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output alone: the usage of a help request belongs there
};

Outcome run(const std::string& arguments) {
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  Outcome o;
  FILE* p = popen(("'" + tool + "' " + arguments + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return o;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  const int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

TEST(MongoLoad, HelpShowsTheUsageAndSucceeds) {
  struct Case {
    const char* arguments;
    int status;
    bool usageOnStdout;
  } cases[] = {
      {"--help", 0, true},
      {"-h", 0, true},
      {"--drop --help", 0, true},
      {"", 1, false},                                // the usage goes to standard error
      {"--drop mongodb://127.0.0.1:1 db", 1, false},  // too few arguments
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome o = run(c.arguments);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(c.usageOnStdout, o.out.find("[--drop] URI DB COLLECTION FILE...") != std::string::npos) << o.out;
  }
}

size_t documents(const std::string& uri, const std::string& db, const std::string& collection) {
  qn::QNMongoDB client(uri, db, collection);
  size_t n = 0;
  EXPECT_TRUE(client.query("{}", "", [&n](const qn::BsonView&) { ++n; }));
  return n;
}

// Every file is parsed before the collection is touched: a damaged document, in the first file
// or a later one, or an input that cannot be read, leaves the collection as it was (an earlier
// load stays whole, --drop or not), with one line naming the file and the document's line.
TEST(MongoLoad, AFileItCannotReadOrParseLoadsNothing) {
  const qnbt::test::MongoServer& server = qnbt::test::MongoServer::instance();
  qnbt::test::TempDir dir("mongo-load");
  const std::string good = dir.file("good.json");
  const std::string bad = dir.file("bad.json");
  std::ofstream(good) << "{\"trading_day\": \"2024-01-02\"}\n{\"trading_day\": \"2024-01-03\"}\n";
  std::ofstream(bad) << "{\"trading_day\": \"2024-01-04\"}\n\n{\"trading_day\": \"2024-01-05\",}\n"
                        "{\"trading_day\": \"2024-01-08\"}\n";
  const std::string badLine = "qnbt_mongo_load: " + bad + ":3: ";
  struct Case {
    const char* name;
    std::string files;
    std::string says;  // the line starts with this
  } cases[] = {
      {"a damaged document", bad, badLine},
      {"a good file, then a damaged one", good + " " + bad, badLine},
      {"a directory", good + " " + dir.path(), "qnbt_mongo_load: cannot read " + dir.path() + ": Is a directory"},
  };
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  for (const Case& c : cases) {
    for (const char* drop : {"--drop ", ""}) {
      SCOPED_TRACE(std::string(c.name) + " " + drop);
      server.load("mongo_load_test", "calendar", good);
      const std::string command = "'" + tool + "' " + drop + server.uri() + " mongo_load_test calendar " + c.files +
                                  " 2>'" + dir.file("err") + "'";
      const int raw = std::system(command.c_str());
      EXPECT_EQ(1, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
      const std::string line = qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt_mongo_load: ");
      EXPECT_EQ(c.says, line.substr(0, c.says.size())) << line;
      EXPECT_EQ(2u, documents(server.uri(), "mongo_load_test", "calendar"));
    }
  }
}

// A document the server refuses (an _id given twice in the input, or one the collection already
// holds) loads nothing either: the collection keeps what it held, --drop or not, also when the
// refusal comes after the first batch of documents has gone in.
TEST(MongoLoad, ADocumentTheServerRefusesLoadsNothing) {
  const qnbt::test::MongoServer& server = qnbt::test::MongoServer::instance();
  qnbt::test::TempDir dir("mongo-load");
  const std::string good = dir.file("good.json");
  std::ofstream(good) << "{\"_id\": 1, \"trading_day\": \"2024-01-02\"}\n"
                         "{\"_id\": 2, \"trading_day\": \"2024-01-03\"}\n";
  // Many documents without an _id, then the given _id twice.
  const auto write = [&dir](const char* name, int before, int id) {
    const std::string path = dir.file(name);
    std::ofstream out(path);
    for (int i = 0; i < before; ++i) out << "{\"trading_day\": \"2024-02-01\"}\n";
    out << "{\"_id\": " << id << ", \"trading_day\": \"2024-03-01\"}\n";
    out << "{\"_id\": " << id << ", \"trading_day\": \"2024-03-04\"}\n";
    return path;
  };
  struct Case {
    const char* name;
    std::string file;
    bool drop;
  } cases[] = {
      {"an _id twice in the file", write("twice.json", 2, 7), true},
      {"an _id twice in the file", write("twice.json", 2, 7), false},
      {"an _id twice after the first batch", write("late.json", 2500, 7), true},
      {"an _id twice after the first batch", write("late.json", 2500, 7), false},
      {"an _id the collection holds", write("held.json", 1, 2), false},
      {"an _id the collection holds after the first batch", write("held-late.json", 2500, 2), false},
  };
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.drop ? " --drop" : ""));
    server.load("mongo_load_test", "refused", good);
    const std::string command = "'" + tool + "' " + (c.drop ? "--drop " : "") + server.uri() +
                                " mongo_load_test refused '" + c.file + "' 2>'" + dir.file("err") + "'";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(1, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    const std::string line = qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt_mongo_load: insert failed: ");
    EXPECT_NE(std::string::npos, line.find("duplicate key")) << line;
    EXPECT_EQ(2u, documents(server.uri(), "mongo_load_test", "refused"));
  }
  // A load that succeeds still replaces, or adds to, what the collection held.
  const std::string more = dir.file("more.json");
  std::ofstream(more) << "{\"trading_day\": \"2024-01-04\"}\n";
  EXPECT_EQ(0, std::system(("'" + tool + "' " + server.uri() + " mongo_load_test refused '" + more + "'").c_str()));
  EXPECT_EQ(3u, documents(server.uri(), "mongo_load_test", "refused"));
  EXPECT_EQ(0, std::system(("'" + tool + "' --drop " + server.uri() + " mongo_load_test refused '" + more + "'").c_str()));
  EXPECT_EQ(1u, documents(server.uri(), "mongo_load_test", "refused"));
}

// A URI the driver refuses is named without the password it may carry, by the loader and by the
// driver's own log lines.
TEST(MongoLoad, ARefusedUriIsNamedWithoutItsPassword) {
  qnbt::test::TempDir dir("mongo-load");
  const std::string good = dir.file("good.json");
  std::ofstream(good) << "{\"trading_day\": \"2024-01-02\"}\n";
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  struct Case {
    const char* uri;
    const char* named;
  } cases[] = {
      {"mongodb://trader:s3cret@127.0.0.1:99999", "mongodb://***@127.0.0.1:99999"},   // a port out of range
      {"mongodb://trader:s3c:ret@127.0.0.1:27017", "mongodb://***@127.0.0.1:27017"},  // an unescaped ":"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string command = "'" + tool + "' '" + c.uri + "' mongo_load_test calendar '" + good + "' 2>'" +
                                dir.file("err") + "'";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(1, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    std::ifstream in(dir.file("err"));
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, err.find("s3c")) << err;
    EXPECT_EQ(std::string("qnbt_mongo_load: invalid URI: ") + c.named,
              qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt_mongo_load: "));
  }
}

}  // namespace
