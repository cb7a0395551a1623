/*
 * Publishes an export's schema SQL and then the JSON manifest that points to it. The inputs are
 * checked before anything is uploaded; the parts of earlier runs then join this run's in the
 * ledger, whose records become the sorted members of a single schema entry. The encoder walks that
 * tree through a small writer that tracks nesting and commas. Part uploads must have been recorded
 * before publishing starts, because a record added after the ledger is copied is absent from the
 * document.
 */
#include "cloud/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/strings.h"
#include "cloud/credentials.h"
#include "cloud/object_keys.h"
#include "cloud/s3_client.h"
#include "cloud/upload_policy.h"

namespace cloud {

// The match ignores case and needs the underscore: "DK_Shop" and "shop_dk" give "dk", while
// "dkshop" gives "tenant". The result also decides whether publishing demands a Quorvel stamp.
std::string SchemaProfileForMySQLSchema(std::string_view schema) {
  std::string s = base::ToLower(schema);
  if (s.starts_with("dk_") || s.ends_with("_dk")) return "dk";
  return "tenant";
}

std::string formatCreatedAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Fractions are dropped by rounding down, not towards zero, so the time of day stays
  // non-negative before 1970 too: 1.5 s before the epoch becomes -2 s, printed as
  // 1969-12-31T23:59:58Z.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(secs - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

// Appends |s| as a JSON string. ASCII is handled byte by byte and anything else one decoded UTF-8
// sequence at a time, so the output stays valid UTF-8 even when a name holds broken bytes.
void AppendQuoted(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          // Control characters, and < > & so that the document is safe to
          // embed in HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = base::DecodeUTF8(s, i, &r);
    // Undecodable input costs one byte and yields one replacement character, so the loop always
    // advances and picks up again at the next byte.
    if (n == 0) {
      *out += "\\ufffd";
      i++;
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
      // These two separators are legal in JSON but ended a line in older JavaScript, hence the
      // escapes.
      i += n;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

// Writes indented JSON: every member and element on a line of its own, each
// nesting level two spaces deeper.
class Writer {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Starts the member |key|; its value follows.
  void Key(std::string_view key) {
    Separate();
    AppendQuoted(key, &out_);
    out_ += ": ";
    after_key_ = true;
  }
  void String(std::string_view v) {
    Value();
    AppendQuoted(v, &out_);
  }
  void Int(int64_t v) {
    Value();
    out_ += std::to_string(v);
  }

  // Moves the text out, so the writer is finished after this call.
  std::string Take() { return std::move(out_); }

 private:
  // Before a member's key or an array element: the comma after the previous
  // one, then a new line at this level.
  void Separate() {
    // The root value has no container, and so no counter in count_, no comma and no leading
    // newline.
    if (depth_ == 0) return;
    if (count_.back()++ > 0) out_.push_back(',');
    NewLine();
  }
  // A value right after a key stays on the key's line, since Key has already placed the comma and
  // the newline. An array element has no key and must do that itself.
  void Value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      Separate();
    }
  }
  void Open(char c) {
    // Must run before the new counter is pushed, so that this container is counted as an element
    // of its parent and not of itself.
    Value();
    out_.push_back(c);
    ++depth_;
    count_.push_back(0);
  }
  void Close(char c) {
    // Lowered before NewLine so that the closing bracket lines up with the line that opened it. An
    // empty container gets no newline and prints as {} or [].
    --depth_;
    bool empty = count_.back() == 0;
    count_.pop_back();
    if (!empty) NewLine();
    out_.push_back(c);
  }
  void NewLine() {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  std::string out_;
  int depth_ = 0;
  std::vector<int> count_;  // members written so far, per open container
  bool after_key_ = false;
};

void WriteMember(const ManifestMemberV1& m, Writer* w) {
  w->BeginObject();
  w->Key("kind");
  w->String(m.Kind);
  w->Key("key");
  w->String(m.Key);
  w->Key("table");
  w->String(m.Table);
  w->Key("part_index");
  w->Int(m.PartIndex);
  // Zero means the size is unknown, so the field is left out rather than claiming an empty object.
  if (m.ByteSize != 0) {
    w->Key("byte_size");
    w->Int(m.ByteSize);
  }
  w->EndObject();
}

void WriteSchema(const ManifestSchemaV1& s, Writer* w) {
  w->BeginObject();
  w->Key("schema");
  w->String(s.Schema);
  w->Key("schema_key");
  w->String(s.SchemaKey);
  // From here on, empty or zero fields are omitted: a batch of 0 and a missing batch look the same
  // to a reader of the manifest.
  if (!s.Members.empty()) {
    w->Key("members");
    w->BeginArray();
    for (const ManifestMemberV1& m : s.Members) WriteMember(m, w);
    w->EndArray();
  }
  if (!s.SchemaProfile.empty()) {
    w->Key("schema_profile");
    w->String(s.SchemaProfile);
  }
  if (!s.LaravelMigrationsLatest.empty()) {
    w->Key("laravel_migrations_latest");
    w->String(s.LaravelMigrationsLatest);
  }
  if (s.LaravelMigrationsBatch != 0) {
    w->Key("laravel_migrations_batch");
    w->Int(s.LaravelMigrationsBatch);
  }
  if (s.QuorvelState) {
    w->Key("quorvel_state");
    w->BeginObject();
    w->Key("source_table");
    w->String(s.QuorvelState->SourceTable);
    w->Key("max_version");
    w->Int(s.QuorvelState->MaxVersion);
    w->EndObject();
  }
  w->EndObject();
}

}  // namespace

// Members appear in the order of these calls, so equal manifests encode to identical bytes.
std::string encodeManifest(const MigrationManifestV1& manifest) {
  Writer w;
  w.BeginObject();
  w.Key("format_version");
  w.String(manifest.FormatVersion);
  w.Key("created_at");
  w.String(manifest.CreatedAt);
  w.Key("site");
  w.String(manifest.Site);
  if (!manifest.Schemas.empty()) {
    w.Key("schemas");
    w.BeginArray();
    for (const ManifestSchemaV1& s : manifest.Schemas) WriteSchema(s, &w);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Orders by table, then by part number, so part 2 precedes part 10. Upper case sorts before lower
// case. Records with the same table and part keep their ledger order, as the sort is stable.
void sortManifestMembers(std::vector<ManifestMemberV1>* members) {
  std::stable_sort(members->begin(), members->end(),
                   [](const ManifestMemberV1& a, const ManifestMemberV1& b) {
                     // std::string compares as unsigned bytes (char_traits<char>).
                     int c = a.Table.compare(b.Table);
                     if (c != 0) return c < 0;
                     return a.PartIndex < b.PartIndex;
                   });
}

namespace {

// The parts of |earlier| into the ledger, with the sizes found, but those
// this run uploaded again: the ledger has them already.
void recordEarlierParts(const UploadContext& ctx, const std::vector<EarlierTableParts>& earlier) {
  if (earlier.empty() || ctx.ledger == nullptr) return;
  // Built from the ledger as it stands on entry, so publishing again with the same ledger adds no
  // part twice. It isn't extended in the loop below, which relies on |earlier| naming each table
  // once.
  std::set<std::pair<std::string, int64_t>> mine;
  for (const ManifestUploadRecord& r : ctx.ledger->Records()) mine.emplace(r.table, r.partIndex);
  for (const EarlierTableParts& table : earlier) {
    for (int64_t i = 0; i < table.Parts; ++i) {
      if (mine.contains({table.Table, i})) continue;
      // Parts may exceed the sizes known: with Parts 3 and two sizes, part 2 is recorded with 0
      // and listed without a size.
      const int64_t size = i < static_cast<int64_t>(table.Sizes.size()) ? table.Sizes[i] : 0;
      ctx.ledger->Record({table.Table, i, size, ctx.target.PartKey(table.Table, i)});
    }
  }
}

}  // namespace

// Every check comes before the first upload, so a rejected call leaves the bucket and the ledger
// untouched. The manifest goes last: if the schema upload fails, no manifest is written that
// refers to it. If the manifest upload fails, the schema object stays behind.
base::Error PublishManifestAndSchemaSQL(const UploadContext& ctx, std::string_view schema_sql,
                                        const ManifestMigrationStamp& stamp,
                                        const std::vector<EarlierTableParts>& earlier) {
  if (!stamp.Laravel.Ok || stamp.Laravel.LatestName.empty()) {
    return base::Error::New("manifest: Laravel migration stamp is required");
  }
  const std::string& schema = ctx.target.Schema;
  if (schema.empty()) return base::Error::New("manifest: export MySQL schema not set");
  const std::string& site = ctx.target.Site;
  if (site.empty()) return base::Error::New("manifest: site not set");
  std::string profile = SchemaProfileForMySQLSchema(schema);
  // A stamp that is present but not Ok counts as absent. A "dk" schema may go without one, and its
  // entry then has no quorvel_state.
  bool has_quorvel = stamp.Quorvel && stamp.Quorvel->Ok;
  if (profile == "tenant" && !has_quorvel) {
    return base::Error::New("manifest: quorvel migration stamp required for tenant schema");
  }

  std::string schema_key = schemaSQLObjectKey(site, schema);
  if (base::Error err = uploadBytesKey(ctx, schema_key, schema_sql); err) {
    return base::Error::Prefix("manifest: upload schema.sql: ", err);
  }

  recordEarlierParts(ctx, earlier);
  std::vector<ManifestMemberV1> members;
  // Without a ledger the manifest is still published, with no members field.
  if (ctx.ledger != nullptr) {
    for (const ManifestUploadRecord& r : ctx.ledger->Records()) {
      members.push_back({"table_csv", r.key, r.table, r.partIndex, r.byteSize});
    }
  }
  // The ledger follows upload completion, which varies with thread timing; sorting makes the
  // listing repeatable.
  sortManifestMembers(&members);

  ManifestSchemaV1 entry;
  entry.Schema = schema;
  entry.SchemaKey = schema_key;
  entry.Members = std::move(members);
  entry.SchemaProfile = profile;
  entry.LaravelMigrationsLatest = stamp.Laravel.LatestName;
  entry.LaravelMigrationsBatch = stamp.Laravel.Batch;
  if (has_quorvel) {
    entry.QuorvelState =
        ManifestQuorvelStateV1{stamp.Quorvel->SourceTable, stamp.Quorvel->MaxVersion};
  }
  MigrationManifestV1 root;
  root.FormatVersion = "1.0";
  root.CreatedAt = formatCreatedAt(base::GetEnv()->Now());
  root.Site = site;
  root.Schemas.push_back(std::move(entry));

  std::string document = encodeManifest(root);
  if (base::Error err = uploadBytesKey(ctx, manifestObjectKey(site), document); err) {
    return base::Error::Prefix("manifest: upload manifest.json: ", err);
  }
  return {};
}

}  // namespace cloud
