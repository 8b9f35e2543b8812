// A keychain that holds no items of its own: each search ends the way the
// test configured it, and every object and allocation handed out is counted so
// a test can see that the bridge gave all of them back.
//
// Threading: JavaScript thread only (the tests run on the main thread).

#include "addons/keychain-bridge/keychain_sim.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addons/keychain-bridge/keychain.h"
#include "addons/node_module.h"

namespace keychain {
namespace {

// Stands for every keychain string and message text; getCString accepts only this type, and
// dataBytes rejects it.
struct SimText : Object {
  explicit SimText(std::string v) : value(std::move(v)) {}
  std::string value;
};
// Keeps its own copies of both names, because the bridge releases the strings before running the
// search.
struct SimQuery : Object {
  std::string service;
  std::string account;
};
// The only type dataBytes accepts as item data.
struct SimData : Object {
  explicit SimData(std::string v) : bytes(std::move(v)) {}
  std::string bytes;
};

// Each object from track adds one to liveObjects and each release subtracts one; allocate and
// deallocate do the same for liveAllocations. A test reading zero after a call sees that the
// bridge gave everything back.
class SimKeychain final : public Services {
 public:
  // Knobs the test sets.
  struct Knobs {
    // A refused allocation is not counted, so the bridge's out-of-memory path must leave
    // liveAllocations unchanged.
    bool failAllocation = false;
    std::string unconvertible;  // createString refuses exactly this text
    // Tells whether `unconvertible` applies at all; Configure sets it only when that property is a
    // string.
    bool hasUnconvertible = false;
    // Makes createQuery fail after both strings exist, exercising the bridge's release of both.
    bool failQuery = false;
    // With itemNotFound, copyMatching hands out no result object.
    SearchStatus::Kind outcome = SearchStatus::Kind::itemNotFound;
    int32_t code = 0;
    std::string domain = "OSStatus";  // whose code it is
    // Any other value, such as "none", leaves the result null.
    std::string result = "data";      // "data", "text" or "none"
    std::string data;
    std::string message;
    // When set, copyErrorMessage hands out the message for any status.
    bool hasMessage = false;
  } knobs;

  // Records the test reads.
  struct Records {
    int liveObjects = 0;
    int liveAllocations = 0;
    // One pair per copyMatching call, in call order.
    std::vector<std::pair<std::string, std::string>> queries;
  } records;

  char* allocate(size_t size) override {
    if (knobs.failAllocation) return nullptr;
    ++records.liveAllocations;
    return static_cast<char*>(std::malloc(size));
  }
  void deallocate(char* memory) override {
    --records.liveAllocations;
    std::free(memory);
  }

  Object* createString(const char* bytes, size_t length) override {
    std::string text(bytes, length);
    // The comparison is made on a std::string built with its length, so text with a NUL inside
    // matches exactly.
    if (knobs.hasUnconvertible && text == knobs.unconvertible) return nullptr;
    return track(new SimText(text));
  }

  Object* createQuery(Object* service, Object* account) override {
    if (knobs.failQuery) return nullptr;
    auto* q = new SimQuery;
    // A static_cast is used because the bridge passes only objects made by createString.
    q->service = static_cast<SimText*>(service)->value;
    q->account = static_cast<SimText*>(account)->value;
    return track(q);
  }

  SearchStatus copyMatching(Object* query, Object** result) override {
    auto* q = static_cast<SimQuery*>(query);
    // Recorded before the outcome is chosen, so failed searches also appear in records().
    records.queries.emplace_back(q->service, q->account);
    *result = nullptr;
    // A failed outcome still produces a result object, which checks that the bridge releases it on
    // its failure path too.
    if (knobs.outcome != SearchStatus::Kind::itemNotFound) {
      if (knobs.result == "data") *result = track(new SimData(knobs.data));
      if (knobs.result == "text") *result = track(new SimText(knobs.data));
    }
    // `domain` points into knobs.domain and stays valid only until Configure replaces the knobs.
    return {knobs.outcome, knobs.code, knobs.domain.c_str()};
  }

  bool dataBytes(Object* object, const char** bytes, size_t* length) override {
    auto* d = dynamic_cast<SimData*>(object);
    if (d == nullptr) return false;
    *bytes = d->bytes.data();
    *length = d->bytes.size();
    return true;
  }

  Object* copyErrorMessage(const SearchStatus&) override {
    return knobs.hasMessage ? track(new SimText(knobs.message)) : nullptr;
  }

  bool getCString(Object* string, char* buffer, size_t size) override {
    auto* t = dynamic_cast<SimText*>(string);
    if (t == nullptr || t->value.size() + 1 > size) return false;
    std::memcpy(buffer, t->value.c_str(), t->value.size() + 1);
    return true;
  }

  // Counts down for any object, so liveObjects balances only if every object reaching here came
  // through track.
  void release(Object* object) override {
    --records.liveObjects;
    delete object;
  }

 private:
  Object* track(Object* object) {
    ++records.liveObjects;
    return object;
  }
};

// One instance serves both services() and the JavaScript exports, so knobs set from a test reach
// the bridge.
SimKeychain& sim() {
  static SimKeychain instance;
  return instance;
}

// Returns false and leaves *out untouched when the property is absent or not a string; Configure
// relies on this, so a missing "domain" keeps "OSStatus".
bool stringProperty(napi_env env, napi_value object, const char* name, std::string* out) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return false;
  napi_value value;
  napi_get_named_property(env, object, name, &value);
  napi_valuetype type;
  napi_typeof(env, value, &type);
  if (type != napi_string) return false;
  size_t length = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  // One more byte for the NUL that N-API writes; resize then trims the string to the bytes
  // actually copied.
  std::string text(length + 1, '\0');
  napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  text.resize(length);
  *out = text;
  return true;
}

// Only a real boolean sets the knob: undefined or a non-boolean makes napi_get_value_bool fail and
// leave `result` false.
bool boolProperty(napi_env env, napi_value object, const char* name) {
  napi_value value;
  bool result = false;
  if (napi_get_named_property(env, object, name, &value) == napi_ok) {
    napi_get_value_bool(env, value, &result);
  }
  return result;
}

// configure({failAllocation, unconvertible, failQuery, outcome, code, domain,
// result, data, message}): unnamed knobs go back to their defaults.
napi_value Configure(napi_env env, napi_callback_info info) {
  // Called with no argument, argc comes back 0 and every knob takes its default.
  size_t argc = 1;
  napi_value knobsObject;
  napi_get_cb_info(env, info, &argc, &knobsObject, nullptr, nullptr);
  // A fresh Knobs, so each call starts from the defaults.
  SimKeychain::Knobs knobs;
  if (argc >= 1) {
    knobs.failAllocation = boolProperty(env, knobsObject, "failAllocation");
    knobs.hasUnconvertible =
        stringProperty(env, knobsObject, "unconvertible", &knobs.unconvertible);
    knobs.failQuery = boolProperty(env, knobsObject, "failQuery");
    std::string outcome;
    if (stringProperty(env, knobsObject, "outcome", &outcome)) {
      // An unrecognized outcome keeps itemNotFound.
      if (outcome == "found") knobs.outcome = SearchStatus::Kind::found;
      if (outcome == "failed") knobs.outcome = SearchStatus::Kind::failed;
    }
    napi_value code;
    if (napi_get_named_property(env, knobsObject, "code", &code) == napi_ok) {
      // A missing or non-number `code` makes this fail, leaving 0.
      napi_get_value_int32(env, code, &knobs.code);
    }
    stringProperty(env, knobsObject, "domain", &knobs.domain);
    stringProperty(env, knobsObject, "result", &knobs.result);
    stringProperty(env, knobsObject, "data", &knobs.data);
    knobs.hasMessage = stringProperty(env, knobsObject, "message", &knobs.message);
  }
  sim().knobs = knobs;
  // Records are cleared as well, so counts and queries cover only the calls made after this
  // configure.
  sim().records = {};
  return nullptr;
}

napi_value MakeString(napi_env env, const std::string& text) {
  napi_value value;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

// records(): {liveObjects, liveAllocations, queries: [{service, account}]}.
napi_value Records(napi_env env, napi_callback_info) {
  // The records are copied into a new object, so it does not follow later calls.
  const auto& r = sim().records;
  napi_value result, number, queries;
  napi_create_object(env, &result);
  napi_create_int32(env, r.liveObjects, &number);
  napi_set_named_property(env, result, "liveObjects", number);
  napi_create_int32(env, r.liveAllocations, &number);
  napi_set_named_property(env, result, "liveAllocations", number);
  napi_create_array_with_length(env, r.queries.size(), &queries);
  for (size_t i = 0; i < r.queries.size(); ++i) {
    napi_value query;
    napi_create_object(env, &query);
    napi_set_named_property(env, query, "service", MakeString(env, r.queries[i].first));
    napi_set_named_property(env, query, "account", MakeString(env, r.queries[i].second));
    napi_set_element(env, queries, static_cast<uint32_t>(i), query);
  }
  napi_set_named_property(env, result, "queries", queries);
  return result;
}

}  // namespace

// The test build resolves the bridge's keychain to the simulation.
Services& services() { return sim(); }

bool registerSimulation(napi_env env, napi_value exports) {
  // Exports configure and records under "simulation".
  return node_module::exportObject(env, exports, "simulation",
                                   {{"configure", Configure}, {"records", Records}});
}

}  // namespace keychain
