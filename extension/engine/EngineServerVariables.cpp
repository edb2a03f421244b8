#include "extension/engine/EngineServerVariables.h"

#include <cstring>

#include "php.h"
#include "SAPI.h"
#include "php_globals.h"

// The engine's compatibility header renames "lookup" for its bundled regex
// library; this file means the interface's own method.
#undef lookup

namespace {

void assignUpToNul(std::string& value, const char* bytes, size_t length)
{
    const void* nul = std::memchr(bytes, 0, length);
    value.assign(bytes, nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : length);
}

// The request's $_SERVER array as the server interface filled it. With
// just-in-time auto-globals the array is built on first use, so ask for it.
HashTable* serverArray()
{
    zend_is_auto_global_str("_SERVER", sizeof("_SERVER") - 1);
    zval* server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY)
        return nullptr;
    return Z_ARRVAL_P(server);
}

} // namespace

const EngineServerVariables& EngineServerVariables::instance()
{
    static const EngineServerVariables variables;
    return variables;
}

void EngineServerVariables::requestEnds()
{
    // Only where look-ups build $_SERVER.
    zval* server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (sapi_module.getenv != nullptr || Z_TYPE_P(server) != IS_ARRAY)
        return;
    const zend_long limit = PG(memory_limit);
    zval* value = nullptr;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(server), value) {
        if (Z_TYPE_P(value) != IS_STRING || ZSTR_IS_INTERNED(Z_STR_P(value))
            || !(GC_FLAGS(Z_STR_P(value)) & IS_STR_PERSISTENT))
            continue;
        zend_string* kept = Z_STR_P(value);
        // An allocation past the memory limit would end the request with a
        // fatal error: then the server's string stays.
        if (limit > 0
            && zend_memory_usage(true) + _ZSTR_STRUCT_SIZE(ZSTR_LEN(kept)) + ZEND_MM_CHUNK_SIZE
                   > static_cast<size_t>(limit))
            return;
        ZVAL_STR(value, zend_string_init(ZSTR_VAL(kept), ZSTR_LEN(kept), 0));
        zend_string_release_ex(kept, 1);
    } ZEND_HASH_FOREACH_END();
}

bool EngineServerVariables::lookup(const std::string& name, std::string& value) const
{
    if (sapi_module.getenv != nullptr) {
        char* found = sapi_getenv(name.c_str(), name.size());
        if (found == nullptr)
            return false;
        assignUpToNul(value, found, std::strlen(found));
        efree(found);
        return true;
    }
    HashTable* server = serverArray();
    if (server == nullptr)
        return false;
    zval* entry = zend_hash_str_find(server, name.data(), name.size());
    if (entry == nullptr)
        return false;
    ZVAL_DEREF(entry);
    switch (Z_TYPE_P(entry)) {
    case IS_STRING:
        assignUpToNul(value, Z_STRVAL_P(entry), Z_STRLEN_P(entry));
        return true;
    case IS_LONG:
        value = std::to_string(Z_LVAL_P(entry));
        return true;
    default:
        return false;
    }
}
