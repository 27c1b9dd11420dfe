// The Python module orvane: an Orvane BIN database opened from Python, over liborvane.
//
//   db = orvane.open(path, mode="file" | "memory", fields=None)
//   db.lookup(text, network=False) -> dict | None
//
// A lookup answers a dict of the fields the database's type holds, keyed by the names of
// orvane-lookup --json ("ORVANE_COUNTRY_SHORT", ...), texts as str and the three numbers as
// float; None where no range holds the address; ValueError for text that is no address.
// The engine works with the GIL released, so lookups from several threads run at once; a
// read-write lock keeps close() from taking the database away from a lookup in progress
// (and from the texts of a memory image, which the dict is built from).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "orvane/fields.h"
#include "orvane/orvane.h"
#include "published/json_text.h"
#include "published/network_text.h"

namespace {

// One field of a lookup's dict: its key and its member of the view (orvane_fields').
struct OutputField {
    // The keys live in a static array that PyInit_orvane fills and nothing releases, so a borrowed
    // pointer outlasts the database objects that hold it.
    PyObject *key;                 // borrowed from field_keys
    OrvaneText OrvaneView::*text;  // null for the three numbers
    float OrvaneView::*number;     // null for texts
};

// The published name of each field (NULL for the unpublished ones), and its key object.
#define ORVANE_PUBLISHED_NAME(name, Enum, kind, published, ...) published,
// Indexed by field number, like orvane_fields and field_keys, and the same number is the field's
// bit in a FieldMask. The four have to stay in step, since choose_fields uses one f for all of
// them.
const char *const field_names[OrvaneFieldCount] = {ORVANE_FIELD_TABLE(ORVANE_PUBLISHED_NAME)};
#undef ORVANE_PUBLISHED_NAME
// Entries of unpublished fields stay null. choose_fields picks no field without a name, so a null
// key does not reach a lookup's dict.
PyObject *field_keys[OrvaneFieldCount];
PyObject *network_key;

// An open database and the selection its lookups answer with. The members from fields on are set
// in database_new and not changed afterwards, so lookups read them without needing the lock for
// them; the lock is there for database, which close() sets to null.
struct DatabaseObject {
    PyObject_HEAD OrvaneDatabase *database;  // null once closed
    pthread_rwlock_t lock;                   // read: a lookup; write: close
    OutputField fields[OrvaneFieldCount];
    int field_count;
    FieldMask mask;
    PyObject *path;
    int mode;
};

// Returns null so that a caller can raise and return in one statement. The attribute getters raise
// through it as well as lookup().
PyObject *closed_error() {
    PyErr_SetString(PyExc_ValueError, "lookup on a closed database");
    return nullptr;
}

// A database text as str: UTF-8 as it is; any byte that starts no well-formed sequence read
// as Latin-1, as orvane-lookup --json writes it.
PyObject *text_object(OrvaneText text) {
    // A null error handler means strict decoding, so malformed text fails here instead of being
    // replaced. Any other failure, such as lack of memory, is handed on by the next line; only a
    // decode error gets the second attempt, and it has to be cleared before more Python calls are
    // made.
    PyObject *s = PyUnicode_DecodeUTF8(text.data, Py_ssize_t(text.length), nullptr);
    if (s != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
    PyErr_Clear();
    std::string utf8;
    // The lambda is given the bytes that fit no UTF-8 sequence and writes each as the code point
    // of the same number.
    Orvane_append_utf8(&utf8, std::string_view(text.data, text.length),
                       [](std::string *out, uint8_t byte) {
                           if (byte < 0x80) {
                               out->push_back(char(byte));
                           } else {
                               // Code points 0x80 to 0xFF take two bytes in UTF-8: the top two
                               // bits go into the first, the low six into the second. For 0xE9
                               // that is 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
                               out->push_back(char(0xC0 | (byte >> 6)));
                               out->push_back(char(0x80 | (byte & 0x3F)));
                           }
                       });
    return PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), nullptr);
}

// Builds the dict in the order of self->fields, with the network last when network is not null.
// Returns a new reference, or null with the exception set and the partly filled dict released. In
// memory mode the view's texts point into the database's image, so the caller must hold the read
// lock until this returns.
PyObject *answer_dict(const DatabaseObject *self, const OrvaneView &view, const char *network) {
    // Sized for the final number of entries, so that filling it need not grow the table.
    PyObject *dict = _PyDict_NewPresized(self->field_count + (network != nullptr));
    if (dict == nullptr) return nullptr;
    for (int i = 0; i < self->field_count; ++i) {
        const OutputField &f = self->fields[i];
        PyObject *value =
            f.number != nullptr ? PyFloat_FromDouble(view.*f.number) : text_object(view.*f.text);
        // PyDict_SetItem takes a reference of its own, so the one held here is dropped on success
        // as well as on failure. value is null if making it failed, hence Py_XDECREF.
        if (value == nullptr || PyDict_SetItem(dict, f.key, value) != 0) {
            Py_XDECREF(value);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(value);
    }
    if (network != nullptr) {
        PyObject *value = PyUnicode_FromString(network);
        if (value == nullptr || PyDict_SetItem(dict, network_key, value) != 0) {
            Py_XDECREF(value);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return dict;
}

// The text to look up without the zone of a link-local address ("fe80::1%eth0"), as the
// module and orvane-lookup look past it; in buffer when it had one. Null for a text too long
// to be an address.
const char *zoneless(const char *text, Py_ssize_t length, char (&buffer)[128]) {
    // For "fe80::1%eth0" the text has 12 characters and 7 are kept, so buffer receives "fe80::1".
    // A text without a zone is returned as it is, whatever its length; the limit of 127 kept
    // characters concerns only a text that has to be copied.
    size_t kept = Orvane_address_length_without_zone(text);
    if (kept == size_t(length)) return text;
    if (kept >= sizeof buffer) return nullptr;
    std::memcpy(buffer, text, kept);
    buffer[kept] = '\0';
    return buffer;
}

// Runs in three stages: check the arguments with the GIL held, search under the read lock with the
// GIL released, then build the answer with both held. Once the lock is taken there is no early
// return, so each outcome passes the unlock at the end.
PyObject *lookup(PyObject *object, PyObject *const *args, Py_ssize_t count, PyObject *names) {
    auto *self = reinterpret_cast<DatabaseObject *>(object);
    // In this calling convention count covers positional arguments only, and the keyword values
    // follow them in args. lookup(text, network=True) arrives as count 1 and given 2, with the
    // flag in args[1]; a flag passed by position makes count 2 and is refused.
    Py_ssize_t given = count + (names != nullptr ? PyTuple_GET_SIZE(names) : 0);
    if (count != 1 || given > 2) {
        PyErr_SetString(PyExc_TypeError, "lookup(text, network=False) takes one address text");
        return nullptr;
    }
    bool want_network = false;
    if (names != nullptr && PyTuple_GET_SIZE(names) == 1) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "network") != 0) {
            PyErr_SetString(PyExc_TypeError, "lookup() takes only the keyword network");
            return nullptr;
        }
        // The truth test may run the object's own Python code and fail, which gives -1 with the
        // exception already set.
        int truth = PyObject_IsTrue(args[1]);
        if (truth < 0) return nullptr;
        want_network = truth != 0;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "lookup() takes an address text (str), not %.100s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    Py_ssize_t length;
    // The UTF-8 form is cached in the str object, and the caller keeps that object alive during
    // the call, so text stays valid while the GIL is released. A str with lone surrogates cannot
    // be encoded and fails here.
    const char *text = PyUnicode_AsUTF8AndSize(args[0], &length);
    if (text == nullptr) return nullptr;
    char buffer[128];
    const char *address = zoneless(text, length, buffer);
    // A str may contain NUL characters, at which the C functions would stop and look up just the
    // part before. "ab\0c" has length 4 but strlen 2, so it is refused.
    if (address == nullptr || std::strlen(text) != size_t(length)) {
        return PyErr_Format(PyExc_ValueError, "%R is not an IP address", args[0]);
    }

    OrvaneView view;
    OrvaneRange range;
    // A value of this function's own, left in place when the database turns out to be closed; the
    // branches below tell it from the engine's 1, 0 and -1.
    int found = -2;
    // The GIL is given up before waiting for the lock. close_database does the same, so a thread
    // that holds the lock can get the GIL back while a close is waiting.
    Py_BEGIN_ALLOW_THREADS pthread_rwlock_rdlock(&self->lock);
    // Tested under the lock, because close() may have run between the call and this point.
    if (self->database != nullptr) {
        found = want_network
                    ? Orvane_lookup_view_range(self->database, address, self->mask, &view, &range)
                    : Orvane_lookup_view(self->database, address, self->mask, &view);
    }
    Py_END_ALLOW_THREADS
        // The lock stays taken while the dict is built: in memory the texts are the image's.
        PyObject *answer;
    if (found == 1) {
        // Lives to the end of this block, which is long enough: answer_dict copies the text into a
        // str. The range is formatted only if it was asked for, as only that lookup fills it in.
        char network[ORVANE_NETWORK_BUFFER];
        answer =
            answer_dict(self, view, want_network ? Orvane_format_network(range, network) : nullptr);
    } else if (found == 0) {
        answer = Py_NewRef(Py_None);
    } else if (found == -1 && view.country_short.length == sizeof ORVANE_IPV6_MISSING - 1 &&
               std::memcmp(view.country_short.data, ORVANE_IPV6_MISSING,
                           view.country_short.length) == 0) {
        answer = Py_NewRef(Py_None);  // no range of an IPv4-only file holds an IPv6 address
    } else if (found == -1) {
        answer = PyErr_Format(PyExc_ValueError, "%R is not an IP address", args[0]);
    } else {
        answer = closed_error();
    }
    // Comes after the answer is complete, when nothing refers to the view's texts any more. From
    // here on a waiting close() can go ahead.
    pthread_rwlock_unlock(&self->lock);
    return answer;
}

// Waits, without the GIL, until no lookup runs, and closes the database.
void close_database(DatabaseObject *self) {
    // The pointer is taken out under the write lock and closed after the unlock. Lookups that get
    // the lock later see null and raise ValueError, and of two closes at the same time only one
    // receives the open database.
    OrvaneDatabase *database;
    Py_BEGIN_ALLOW_THREADS pthread_rwlock_wrlock(&self->lock);
    database = self->database;
    self->database = nullptr;
    pthread_rwlock_unlock(&self->lock);
    Py_END_ALLOW_THREADS Orvane_close_database(database);
}

PyObject *database_close(PyObject *object, PyObject *) {
    close_database(reinterpret_cast<DatabaseObject *>(object));
    Py_RETURN_NONE;
}

// A with statement on a closed database fails on entry. The new reference is what "as" binds: the
// same object, not a second handle.
PyObject *database_enter(PyObject *object, PyObject *) {
    if (reinterpret_cast<DatabaseObject *>(object)->database == nullptr) return closed_error();
    return Py_NewRef(object);
}

// The three exception arguments are ignored, and returning False lets an exception from the with
// block propagate.
PyObject *database_exit(PyObject *object, PyObject *) {
    close_database(reinterpret_cast<DatabaseObject *>(object));
    Py_RETURN_FALSE;
}

// Fields from the fields= argument (None: every published field the type holds).
bool choose_fields(DatabaseObject *self, PyObject *wanted) {
    // Collecting flags first means that duplicate names count once and that the dict follows the
    // field table's order, not the order of the argument.
    bool asked[OrvaneFieldCount] = {};
    if (wanted != nullptr && wanted != Py_None) {
        // Accepts any iterable. A single str is one too, so it is taken apart into characters and
        // the first of them is refused as a name.
        PyObject *names = PySequence_Fast(wanted, "fields is a sequence of names");
        if (names == nullptr) return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
            PyObject *name = PySequence_Fast_GET_ITEM(names, i);
            int f = 0;
            for (; f < OrvaneFieldCount; ++f) {
                if (field_names[f] != nullptr && PyUnicode_Check(name) &&
                    PyUnicode_CompareWithASCIIString(name, field_names[f]) == 0) {
                    break;
                }
            }
            // f reaches OrvaneFieldCount if no name matched or the item is no str. That test must
            // come first, since Orvane_field_column may only be asked about a real field. Column 0
            // means that this database type does not hold the field.
            if (f == OrvaneFieldCount || Orvane_field_column(f, self->database->db_type) == 0) {
                PyErr_Format(PyExc_ValueError, "%R is no field of a type %d database", name,
                             int(self->database->db_type));
                Py_DECREF(names);
                return false;
            }
            asked[f] = true;
        }
        Py_DECREF(names);
    } else {
        for (int f = 0; f < OrvaneFieldCount; ++f) {
            asked[f] =
                field_names[f] != nullptr && Orvane_field_column(f, self->database->db_type) != 0;
        }
    }
    self->field_count = 0;
    self->mask = 0;
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (!asked[f]) continue;
        // Chosen fields are packed to the front while the mask keeps their field numbers. Choosing
        // fields 0 and 3 fills fields[0] and fields[1], sets field_count to 2 and gives the mask 1
        // | 8 = 9.
        OutputField &out = self->fields[self->field_count++];
        out.key = field_keys[f];
        out.text = orvane_fields[f].view_text;
        out.number = orvane_fields[f].view_number;
        self->mask |= FieldMask(1) << f;
    }
    return true;
}

// Raises and returns null. With a system error Python picks the OSError subclass from errno, for
// instance FileNotFoundError for ENOENT; otherwise the file could be read but was not accepted,
// and the engine's reason becomes a ValueError.
PyObject *open_error(PyObject *path, const OrvaneOpenFailure &failure) {
    if (failure.system_error != 0) {
        errno = failure.system_error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    return PyErr_Format(PyExc_ValueError, "%S: %s", path, failure.reason);
}

// Serves both Database(...) and orvane.open(...). Until self exists, each error path releases path
// by hand; after that, dropping self is enough, because database_dealloc cleans up whatever has
// been set so far.
PyObject *database_new(PyTypeObject *type, PyObject *args, PyObject *keywords) {
    static const char *keyword_names[] = {"path", "mode", "fields", nullptr};
    PyObject *path;
    const char *mode_name = "file";
    PyObject *wanted = nullptr;
    // PyUnicode_FSConverter takes str, bytes or a path object and stores a new bytes object in
    // path, which this function owns. mode_name and wanted are only borrowed from the arguments.
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O&|sO:open",
                                     const_cast<char **>(keyword_names), PyUnicode_FSConverter,
                                     &path, &mode_name, &wanted)) {
        return nullptr;
    }
    int mode = std::strcmp(mode_name, "file") == 0     ? FileIo
               : std::strcmp(mode_name, "memory") == 0 ? MemoryCache
                                                       : -1;
    if (mode < 0) {
        Py_DECREF(path);
        return PyErr_Format(PyExc_ValueError, "mode is \"file\" or \"memory\", not \"%s\"",
                            mode_name);
    }
    // tp_alloc fills the object with zeros, so database and path are null if a later step fails
    // and the object is deallocated early.
    auto *self = reinterpret_cast<DatabaseObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    // Set up before anything that can fail, since database_dealloc destroys the lock in each case.
    pthread_rwlock_init(&self->lock, nullptr);
    self->path = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path));
    OrvaneOpenFailure failure;
    // Stays 0, which counts as success below, in file mode and when the open failed.
    int selected = 0;
    Py_BEGIN_ALLOW_THREADS
        // The exception tells why; a library prints nothing of its own.
        self->database =
        Orvane_open_database_messages_to(PyBytes_AS_STRING(path), &failure, nullptr);
    if (self->database != nullptr && mode == MemoryCache) {
        selected = Orvane_select_access_mode(self->database, MemoryCache);
    }
    Py_END_ALLOW_THREADS Py_DECREF(path);
    // A failed decoding of the path is noticed only here, with its exception still pending. This
    // test precedes the next one because open_error needs the path object for its message.
    if (self->path == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    if (self->database == nullptr) {
        open_error(self->path, failure);
        Py_DECREF(self);
        return nullptr;
    }
    if (selected != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->path);
        Py_DECREF(self);
        return nullptr;
    }
    self->mode = mode;
    // Needs the open database, whose type decides which fields exist.
    if (!choose_fields(self, wanted)) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(self);
}

void database_dealloc(PyObject *object) {
    auto *self = reinterpret_cast<DatabaseObject *>(object);
    // Read before tp_free, after which the object's memory may not be touched.
    PyTypeObject *type = Py_TYPE(object);
    Orvane_close_database(self->database);  // no lookup can run: nothing refers to it
    pthread_rwlock_destroy(&self->lock);
    Py_XDECREF(self->path);
    type->tp_free(object);
    Py_DECREF(type);  // a heap type, held by each of its objects
}

// Used by the getters that read the database's header. mode, path, closed and fields do without it
// and so still answer after close().
const OrvaneDatabase *open_or_error(PyObject *object) {
    const OrvaneDatabase *database = reinterpret_cast<DatabaseObject *>(object)->database;
    if (database == nullptr) closed_error();
    return database;
}

PyObject *get_type(PyObject *object, void *) {
    const OrvaneDatabase *database = open_or_error(object);
    return database != nullptr ? PyLong_FromLong(database->db_type) : nullptr;
}

PyObject *get_ipv4_rows(PyObject *object, void *) {
    const OrvaneDatabase *database = open_or_error(object);
    return database != nullptr ? PyLong_FromUnsignedLong(database->ipv4_count) : nullptr;
}

PyObject *get_ipv6_rows(PyObject *object, void *) {
    const OrvaneDatabase *database = open_or_error(object);
    return database != nullptr ? PyLong_FromUnsignedLong(database->ipv6_count) : nullptr;
}

// The header's date bytes (year in the century, month, day) as "YYYY-MM-DD".
PyObject *get_date(PyObject *object, void *) {
    const OrvaneDatabase *database = open_or_error(object);
    if (database == nullptr) return nullptr;
    // A year byte of 7 gives 2007, and a month of 3 is padded to "03". The bytes are printed
    // without checking that they form a real date.
    return PyUnicode_FromFormat("%04d-%02d-%02d", 2000 + database->header_byte_2,
                                int(database->header_byte_3), int(database->header_byte_4));
}

PyObject *get_mode(PyObject *object, void *) {
    return PyUnicode_FromString(
        reinterpret_cast<DatabaseObject *>(object)->mode == MemoryCache ? "memory" : "file");
}

PyObject *get_path(PyObject *object, void *) {
    return Py_NewRef(reinterpret_cast<DatabaseObject *>(object)->path);
}

PyObject *get_closed(PyObject *object, void *) {
    return PyBool_FromLong(reinterpret_cast<DatabaseObject *>(object)->database == nullptr);
}

PyObject *get_fields(PyObject *object, void *) {
    auto *self = reinterpret_cast<DatabaseObject *>(object);
    PyObject *names = PyTuple_New(self->field_count);
    if (names == nullptr) return nullptr;
    for (int i = 0; i < self->field_count; ++i) {
        // PyTuple_SET_ITEM takes over the reference it is given, so the borrowed key needs one of
        // its own.
        PyTuple_SET_ITEM(names, i, Py_NewRef(self->fields[i].key));
    }
    return names;
}

// The flags must match each function's signature, as Python calls through the plain pointer.
// lookup takes an argument array and a tuple of keyword names, so it is cast through void (*)(),
// which avoids a warning about incompatible function types.
PyMethodDef database_methods[] = {
    {"lookup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lookup)),
     METH_FASTCALL | METH_KEYWORDS,
     "lookup(text, network=False): a dict of the database's fields for the address text,\n"
     "None where no range holds it; ValueError for text that is no address. With\n"
     "network=True the dict also holds ORVANE_NETWORK, the range the address was found in."},
    {"close", database_close, METH_NOARGS,
     "Closes the database (waiting for lookups in progress); lookups then raise ValueError."},
    {"__enter__", database_enter, METH_NOARGS, nullptr},
    {"__exit__", database_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes the attributes read-only.
PyGetSetDef database_getset[] = {
    {"type", get_type, nullptr, "the database type, 1 to 26", nullptr},
    {"ipv4_rows", get_ipv4_rows, nullptr, "rows of the IPv4 table", nullptr},
    {"ipv6_rows", get_ipv6_rows, nullptr, "rows of the IPv6 table (0: IPv4 only)", nullptr},
    {"date", get_date, nullptr, "the header's date, \"YYYY-MM-DD\"", nullptr},
    {"mode", get_mode, nullptr, "\"file\" or \"memory\"", nullptr},
    {"path", get_path, nullptr, "the path it was opened from", nullptr},
    {"closed", get_closed, nullptr, "whether close() was called", nullptr},
    {"fields", get_fields, nullptr, "the names a lookup's dict holds, in its order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot database_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(database_dealloc)},
    {Py_tp_doc,
     const_cast<char *>("Database(path, mode=\"file\", fields=None): an open Orvane BIN database.\n"
                        "mode \"memory\" loads the file first; fields names the ones a lookup\n"
                        "answers (the names of orvane-lookup --json; default: all that the type\n"
                        "holds).")},
    {Py_tp_methods, database_methods},
    {Py_tp_getset, database_getset},
    {Py_tp_new, reinterpret_cast<void *>(database_new)},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed in Python.
PyType_Spec database_spec = {"orvane.Database", sizeof(DatabaseObject), 0, Py_TPFLAGS_DEFAULT,
                             database_slots};
// Set once by PyInit_orvane, which leaves a reference here, so open_function can use the type even
// if the module's Database attribute is deleted.
PyTypeObject *database_type;

PyObject *open_function(PyObject *, PyObject *args, PyObject *keywords) {
    return database_new(database_type, args, keywords);
}

PyMethodDef module_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_function)),
     METH_VARARGS | METH_KEYWORDS,
     "open(path, mode=\"file\", fields=None): the same as Database(path, mode, fields)."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The -1 declares that the module keeps its state in C globals, here field_keys, network_key and
// database_type, and so does not support several sub-interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "orvane",
    "Orvane BIN IP geolocation databases, read by the Orvane engine (liborvane).", -1,
    module_methods};
#pragma GCC diagnostic pop

}  // namespace

// Creates the keys and the type before the module, so nothing can be opened until all of them
// exist. A null return hands the pending exception to the import.
PyMODINIT_FUNC PyInit_orvane() {
    for (int f = 0; f < OrvaneFieldCount; ++f) {
        if (field_names[f] == nullptr) continue;
        // Interned strings are shared with equal names written in Python code, so a subscript such
        // as result["ORVANE_COUNTRY_SHORT"] can usually match its key by identity.
        field_keys[f] = PyUnicode_InternFromString(field_names[f]);
        if (field_keys[f] == nullptr) return nullptr;
    }
    network_key = PyUnicode_InternFromString("ORVANE_NETWORK");
    if (network_key == nullptr) return nullptr;
    database_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&database_spec));
    if (database_type == nullptr) return nullptr;
    PyObject *module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
    // PyModule_AddObjectRef takes its own reference, so the one in database_type remains valid.
    if (PyModule_AddObjectRef(module, "Database", reinterpret_cast<PyObject *>(database_type)) <
        0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
