/* Loads reference-data documents from a file of extended JSON documents into one MongoDB
 * collection. Canonical extended JSON keeps BSON types exact ({"$numberInt": "10"} stays int32),
 * which the engine relies on. Used by the tests' database fixture and the example backtest.
 *
 *   qnbt_mongo_load [--drop] URI DB COLLECTION FILE...
 *
 * --drop replaces what the collection held; --help (or -h) prints the usage and exits 0. Exit
 * status 0 on success, 1 on any error (reported on standard error). A load is whole or nothing:
 * every file is read and parsed before the collection is touched, so a file that cannot be read
 * or a document that cannot be parsed (named by its file and, one document a line, its line)
 * loads nothing; a document the server refuses (a duplicate _id) leaves the collection as it was
 * too. With --drop the documents go to a collection of their own first, which then takes the
 * place of the old one; without it, what was inserted before the refusal is deleted again. */
#include <mongoc/mongoc.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BATCH = 1000 };

/* The documents of every file, read before anything is written: a file that cannot be read or a
 * document that cannot be parsed leaves the collection as it was. */
typedef struct {
  bson_t** docs;
  size_t n;
  size_t cap;
} doc_list_t;

static int add_doc(doc_list_t* list, const bson_t* doc) {
  if (list->n == list->cap) {
    size_t cap = list->cap ? list->cap * 2 : 256;
    bson_t** docs = (bson_t**)realloc(list->docs, cap * sizeof *docs);
    if (!docs) return 0;
    list->docs = docs;
    list->cap = cap;
  }
  list->docs[list->n++] = bson_copy(doc);
  return 1;
}

static void free_docs(doc_list_t* list) {
  for (size_t i = 0; i < list->n; ++i) bson_destroy(list->docs[i]);
  free(list->docs);
}

/* The whole file at path into *data (a UTF-8 byte order mark skipped); 0 after a line. */
static int read_file(const char* path, char** data, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "qnbt_mongo_load: cannot open %s: %s\n", path, strerror(errno));
    return 0;
  }
  size_t cap = 1 << 16, n = 0;
  char* buf = (char*)malloc(cap);
  int ok = buf != NULL;
  while (ok) {
    if (n == cap) {
      char* bigger = (char*)realloc(buf, cap * 2);
      if (!bigger) {
        ok = 0;
        break;
      }
      buf = bigger;
      cap *= 2;
    }
    size_t got = fread(buf + n, 1, cap - n, f);
    n += got;
    if (got == 0) break;
  }
  if (!ok || ferror(f)) {
    fprintf(stderr, "qnbt_mongo_load: cannot read %s: %s\n", path, ok ? strerror(errno) : "out of memory");
    free(buf);
    fclose(f);
    return 0;
  }
  fclose(f);
  size_t skip = n >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  memmove(buf, buf + skip, n - skip);
  *data = buf;
  *len = n - skip;
  return 1;
}

/* The line of data the reader stopped at, when documents come one a line: the first line that is
 * no document on its own, with the reason, provided the read documents are the lines before it.
 * 0 otherwise (documents spread over lines). */
static size_t bad_line(const char* data, size_t len, size_t read, char* why, size_t why_size) {
  size_t number = 0, documents = 0;
  for (size_t at = 0; at < len;) {
    const char* nl = memchr(data + at, '\n', len - at);
    size_t end = nl ? (size_t)(nl - data) : len;
    ++number;
    size_t first = at, last = end;
    while (first < last && strchr(" \t\r", data[first])) ++first;
    while (last > first && strchr(" \t\r", data[last - 1])) --last;
    if (first < last) {
      bson_t doc;
      bson_error_t error;
      if (!bson_init_from_json(&doc, data + first, (ssize_t)(last - first), &error)) {
        if (documents != read) return 0;
        snprintf(why, why_size, "%s", error.message);
        return number;
      }
      bson_destroy(&doc);
      ++documents;
    }
    at = end + 1;
  }
  return 0;
}

static int parse_file(const char* path, doc_list_t* list) {
  char* data = NULL;
  size_t len = 0;
  if (!read_file(path, &data, &len)) return 0;
  bson_json_reader_t* reader = bson_json_data_reader_new(false, 0);
  bson_json_data_reader_ingest(reader, (const uint8_t*)data, len);
  const size_t before = list->n;
  int ok = 1;
  for (;;) {
    bson_t doc = BSON_INITIALIZER;
    bson_error_t error;
    int r = bson_json_reader_read(reader, &doc, &error);
    if (r <= 0) {
      bson_destroy(&doc);
      if (r < 0) {
        char why[sizeof error.message];
        size_t line = bad_line(data, len, list->n - before, why, sizeof why);
        if (line > 0) {
          fprintf(stderr, "qnbt_mongo_load: %s:%zu: %s; nothing loaded\n", path, line, why);
        } else {
          fprintf(stderr, "qnbt_mongo_load: %s: %s; nothing loaded\n", path, error.message);
        }
        ok = 0;
      }
      break;
    }
    if (!add_doc(list, &doc)) {
      fprintf(stderr, "qnbt_mongo_load: %s: out of memory; nothing loaded\n", path);
      ok = 0;
    }
    bson_destroy(&doc);
    if (!ok) break;
  }
  bson_json_reader_destroy(reader);
  free(data);
  return ok;
}

/* Gives every document without an _id one of its own, so that a load that fails part-way knows
 * which documents it inserted. */
static int assign_ids(doc_list_t* list) {
  for (size_t i = 0; i < list->n; ++i) {
    if (bson_has_field(list->docs[i], "_id")) continue;
    bson_t* with = bson_new();
    bson_oid_t oid;
    bson_oid_init(&oid, NULL);
    if (!BSON_APPEND_OID(with, "_id", &oid) || !bson_concat(with, list->docs[i])) {
      bson_destroy(with);
      fprintf(stderr, "qnbt_mongo_load: a document is too large to take an _id; nothing loaded\n");
      return 0;
    }
    bson_destroy(list->docs[i]);
    list->docs[i] = with;
  }
  return 1;
}

/* Inserts the documents in order, in batches. On failure *inserted is how many of the first
 * documents the server may have taken: all before the refused one. */
static int insert_docs(mongoc_collection_t* coll, const doc_list_t* list, size_t* inserted) {
  *inserted = 0;
  for (size_t at = 0; at < list->n; at += BATCH) {
    size_t n = list->n - at < BATCH ? list->n - at : BATCH;
    bson_error_t error;
    bson_t reply;
    if (!mongoc_collection_insert_many(coll, (const bson_t**)(list->docs + at), n, NULL, &reply, &error)) {
      /* An ordered insert stops at its first refused document: those before it are in. */
      bson_iter_t it;
      size_t taken = n;
      if (bson_iter_init_find(&it, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it)) {
        bson_iter_t index;
        if (bson_iter_recurse(&it, &index) && bson_iter_find_descendant(&index, "0.index", &it) &&
            BSON_ITER_HOLDS_INT32(&it) && bson_iter_int32(&it) >= 0 && (size_t)bson_iter_int32(&it) < n) {
          taken = (size_t)bson_iter_int32(&it);
        }
      }
      bson_destroy(&reply);
      *inserted = at + taken;
      fprintf(stderr, "qnbt_mongo_load: insert failed: %s\n", error.message);
      return 0;
    }
    bson_destroy(&reply);
    *inserted = at + n;
  }
  return 1;
}

/* Deletes the first n documents of the list (by _id) again; 0 after a line when it cannot. */
static int take_back(mongoc_collection_t* coll, const doc_list_t* list, size_t n) {
  for (size_t at = 0; at < n; at += BATCH) {
    size_t k = n - at < BATCH ? n - at : BATCH;
    bson_t filter = BSON_INITIALIZER, cond, ids;
    BSON_APPEND_DOCUMENT_BEGIN(&filter, "_id", &cond);
    BSON_APPEND_ARRAY_BEGIN(&cond, "$in", &ids);
    for (size_t i = 0; i < k; ++i) {
      bson_iter_t it;
      char key[24];
      snprintf(key, sizeof key, "%zu", i);
      if (bson_iter_init_find(&it, list->docs[at + i], "_id")) bson_append_iter(&ids, key, -1, &it);
    }
    bson_append_array_end(&cond, &ids);
    bson_append_document_end(&filter, &cond);
    bson_error_t error;
    const bool ok = mongoc_collection_delete_many(coll, &filter, NULL, NULL, &error);
    bson_destroy(&filter);
    if (!ok) {
      fprintf(stderr, "qnbt_mongo_load: cannot delete the documents inserted so far: %s\n", error.message);
      return 0;
    }
  }
  return 1;
}

/* Loads the documents into the collection, which keeps what it held. */
static int append_docs(mongoc_collection_t* coll, const doc_list_t* list, const char* db, const char* name) {
  size_t inserted = 0;
  if (insert_docs(coll, list, &inserted)) return 1;
  if (take_back(coll, list, inserted)) {
    fprintf(stderr, "qnbt_mongo_load: nothing loaded into %s.%s\n", db, name);
  } else {
    fprintf(stderr, "qnbt_mongo_load: %s.%s holds the first %zu documents of this load\n", db, name, inserted);
  }
  return 0;
}

/* Drops a collection; one that does not exist is no error for a loader. */
static int drop_collection(mongoc_collection_t* coll, const char* db, const char* name) {
  bson_error_t error;
  if (mongoc_collection_drop(coll, &error) || strstr(error.message, "ns not found") != NULL) return 1;
  fprintf(stderr, "qnbt_mongo_load: drop %s.%s failed: %s\n", db, name, error.message);
  return 0;
}

/* Replaces what the collection held by the documents: they are inserted into a collection of
 * their own, which then takes the collection's place. */
static int replace_docs(mongoc_client_t* client, mongoc_collection_t* coll, const doc_list_t* list, const char* db,
                        const char* name) {
  if (list->n == 0) return drop_collection(coll, db, name);
  char staging[512];
  snprintf(staging, sizeof staging, "%s.load-%ld", name, (long)getpid());
  mongoc_collection_t* stage = mongoc_client_get_collection(client, db, staging);
  size_t inserted = 0;
  int ok = drop_collection(stage, db, staging) && insert_docs(stage, list, &inserted);
  bson_error_t error;
  if (ok && !mongoc_collection_rename(stage, db, name, true, &error)) {
    fprintf(stderr, "qnbt_mongo_load: cannot replace %s.%s: %s\n", db, name, error.message);
    ok = 0;
  }
  if (!ok) {
    drop_collection(stage, db, staging);
    fprintf(stderr, "qnbt_mongo_load: nothing loaded; %s.%s is as it was\n", db, name);
  }
  mongoc_collection_destroy(stage);
  return ok;
}

static void usage(FILE* out, const char* program) {
  fprintf(out,
          "usage: %s [--drop] URI DB COLLECTION FILE...\n"
          "Loads the extended JSON documents of each FILE into the collection COLLECTION of the\n"
          "database DB at the MongoDB URI (mongodb://host:port). --drop replaces what the collection\n"
          "held. Exit status 0 on success, 1 on any error; a load that fails loads nothing.\n",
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

  doc_list_t list = {NULL, 0, 0};
  for (int i = first + 3; i < argc; ++i) {
    if (!parse_file(argv[i], &list)) {
      free_docs(&list);
      return 1;
    }
  }

  mongoc_init();
  /* Parsed here rather than by mongoc_client_new, whose line on a refused URI may quote the
   * password ("Password "..." must not have unescaped chars"). */
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri, NULL);
  mongoc_client_t* client = parsed ? mongoc_client_new_from_uri(parsed) : NULL;
  mongoc_uri_destroy(parsed);
  if (!client) {
    /* The user name and password before the last "@" may be a secret: "***" in their place. */
    const char* scheme = strstr(uri, "://");
    const char* at = strrchr(uri, '@');
    if (at != NULL) {
      const int keep = scheme != NULL && scheme < at ? (int)(scheme + 3 - uri) : 0;
      fprintf(stderr, "qnbt_mongo_load: invalid URI: %.*s***%s\n", keep, uri, at);
    } else {
      fprintf(stderr, "qnbt_mongo_load: invalid URI: %s\n", uri);
    }
    mongoc_cleanup();
    free_docs(&list);
    return 1;
  }
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db, name);
  int ok = assign_ids(&list) && (drop ? replace_docs(client, coll, &list, db, name) : append_docs(coll, &list, db, name));
  free_docs(&list);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return ok ? 0 : 1;
}
