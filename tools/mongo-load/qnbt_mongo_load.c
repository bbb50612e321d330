/* Loads reference-data documents from a file of extended JSON documents into one MongoDB
 * collection. Canonical extended JSON keeps BSON types exact ({"$numberInt": "10"} stays int32),
 * which the engine relies on. Used by the tests' database fixture and the example backtest.
 *
 *   qnbt_mongo_load [--drop] URI DB COLLECTION FILE...
 *
 * --drop empties the collection first; --help (or -h) prints the usage and exits 0. Exit status
 * 0 on success, 1 on any error (reported on standard error). */
#include <mongoc/mongoc.h>
#include <stdio.h>
#include <string.h>

enum { BATCH = 1000 };

static int flush_batch(mongoc_collection_t* coll, bson_t** docs, size_t* n) {
  bson_error_t error;
  int ok = 1;
  if (*n > 0 &&
      !mongoc_collection_insert_many(coll, (const bson_t**)docs, *n, NULL, NULL, &error)) {
    fprintf(stderr, "qnbt_mongo_load: insert failed: %s\n", error.message);
    ok = 0;
  }
  for (size_t i = 0; i < *n; ++i) bson_destroy(docs[i]);
  *n = 0;
  return ok;
}

static int load_file(mongoc_collection_t* coll, const char* path, long* count) {
  bson_error_t error;
  bson_json_reader_t* reader = bson_json_reader_new_from_file(path, &error);
  if (!reader) {
    fprintf(stderr, "qnbt_mongo_load: cannot open %s: %s\n", path, error.message);
    return 0;
  }
  bson_t* docs[BATCH];
  size_t n = 0;
  int ok = 1;
  for (;;) {
    bson_t doc = BSON_INITIALIZER;
    int r = bson_json_reader_read(reader, &doc, &error);
    if (r <= 0) {
      bson_destroy(&doc);
      if (r < 0) {
        fprintf(stderr, "qnbt_mongo_load: %s: %s\n", path, error.message);
        ok = 0;
      }
      break;
    }
    docs[n++] = bson_copy(&doc);
    bson_destroy(&doc);
    ++*count;
    if (n == BATCH && !flush_batch(coll, docs, &n)) {
      ok = 0;
      break;
    }
  }
  if (!flush_batch(coll, docs, &n)) ok = 0;
  bson_json_reader_destroy(reader);
  return ok;
}

static void usage(FILE* out, const char* program) {
  fprintf(out,
          "usage: %s [--drop] URI DB COLLECTION FILE...\n"
          "Loads the extended JSON documents of each FILE into the collection COLLECTION of the\n"
          "database DB at the MongoDB URI (mongodb://host:port). --drop empties the collection\n"
          "first. Exit status 0 on success, 1 on any error.\n",
          program);
}

int main(int argc, char** argv) {
  int drop = 0;
  int first = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout, argv[0]);
      return 0;
    }
  }
  if (argc > 1 && strcmp(argv[1], "--drop") == 0) {
    drop = 1;
    first = 2;
  }
  if (argc - first < 4) {
    usage(stderr, argv[0]);
    return 1;
  }
  const char* uri = argv[first];
  const char* db = argv[first + 1];
  const char* name = argv[first + 2];

  mongoc_init();
  int ok = 1;
  mongoc_client_t* client = mongoc_client_new(uri);
  if (!client) {
    fprintf(stderr, "qnbt_mongo_load: invalid URI: %s\n", uri);
    mongoc_cleanup();
    return 1;
  }
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db, name);
  bson_error_t error;
  /* Dropping a collection that does not exist is not an error for a loader. */
  if (drop && !mongoc_collection_drop(coll, &error) &&
      strstr(error.message, "ns not found") == NULL) {
    fprintf(stderr, "qnbt_mongo_load: drop %s.%s failed: %s\n", db, name, error.message);
    ok = 0;
  }
  long count = 0;
  for (int i = first + 3; ok && i < argc; ++i) ok = load_file(coll, argv[i], &count);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return ok ? 0 : 1;
}
