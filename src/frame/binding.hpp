// Python-facing half of the binding frame.  A module declares each public
// function once as a struct (name, parameter names, type slots, parameter
// specs, kernel template); from that the frame derives argument parsing,
// conversion, the element-type variants and their choice, function objects,
// error translation, traceback entries and the module's initialisation.
#pragma once

#include "frame/cpu_level.hpp"
#include "frame/kernel.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kf {

// ---------------------------------------------------------------------------
// Declaration vocabulary

template <class... T>
struct Types {};
template <class... S>
struct Slots {};

using ValueSet = Types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double>;
using IndexSet = Types<std::int32_t, std::int64_t>;
using IntSet = Types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;

template <class T, int N = 1>
struct In {};  // read-only array
template <class T, int N = 1>
struct Out {};  // writable array
template <class T>
struct Val {};  // scalar
struct ListArg {};
struct StrArg {};
struct Obj {};
template <class... P>
struct Sig {};

// Placeholder for the member type of slot K, used to find slot parameters.
template <int K>
struct SlotMark {};

// ---------------------------------------------------------------------------
// Element descriptions

enum class Group : int { None = 0, Signed, Unsigned, Float, Char, Bool, Complex, Object, Pointer, Struct, String };

struct ElemInfo {
    const char* word;  // type word ("int", "unsigned int", ...)
    Group group;
    int size;
};

template <class T>
constexpr ElemInfo elem_info() {
    if constexpr (std::is_same_v<T, Byte>) return {"char", Group::Char, 1};
    else if constexpr (std::is_same_v<T, std::int32_t>) return {"int", Group::Signed, 4};
    else if constexpr (std::is_same_v<T, std::uint32_t>) return {"unsigned int", Group::Unsigned, 4};
    else if constexpr (std::is_same_v<T, std::int64_t>) return {"long long", Group::Signed, 8};
    else if constexpr (std::is_same_v<T, std::uint64_t>) return {"unsigned long long", Group::Unsigned, 8};
    else if constexpr (std::is_same_v<T, float>) return {"float", Group::Float, 4};
    else if constexpr (std::is_same_v<T, double>) return {"double", Group::Float, 8};
    else if constexpr (std::is_same_v<T, bool>) return {"bint", Group::Bool, 1};
    else static_assert(sizeof(T) == 0, "unsupported element type");
}

template <class T>
struct storage {
    using type = T;
};
template <>
struct storage<Byte> {
    using type = byte_t;
};
template <class T>
using storage_t = typename storage<T>::type;

// Runtime description of one parameter (for messages and qualified names).
enum class Kind : int { Array, Scalar, List, Str, Object };

struct ParamDesc {
    Kind kind;
    ElemInfo elem;
    int ndim;
    bool readonly;
    int slot;  // -1 when the parameter's type does not depend on a slot
};

template <class P>
struct ParamTraits;

template <class T>
struct slot_of {
    static constexpr int value = -1;
};
template <int K>
struct slot_of<SlotMark<K>> {
    static constexpr int value = K;
};

template <class T, int N>
struct ParamTraits<In<T, N>> {
    static constexpr ParamDesc desc() {
        if constexpr (slot_of<T>::value >= 0) return {Kind::Array, {"", Group::None, 0}, N, true, slot_of<T>::value};
        else return {Kind::Array, elem_info<T>(), N, true, -1};
    }
};
template <class T, int N>
struct ParamTraits<Out<T, N>> {
    static constexpr ParamDesc desc() {
        if constexpr (slot_of<T>::value >= 0) return {Kind::Array, {"", Group::None, 0}, N, false, slot_of<T>::value};
        else return {Kind::Array, elem_info<T>(), N, false, -1};
    }
};
template <class T>
struct ParamTraits<Val<T>> {
    static constexpr ParamDesc desc() {
        if constexpr (slot_of<T>::value >= 0) return {Kind::Scalar, {"", Group::None, 0}, 0, true, slot_of<T>::value};
        else return {Kind::Scalar, elem_info<T>(), 0, true, -1};
    }
};
template <>
struct ParamTraits<ListArg> {
    static constexpr ParamDesc desc() { return {Kind::List, {"list", Group::Object, 0}, 0, true, -1}; }
};
template <>
struct ParamTraits<StrArg> {
    static constexpr ParamDesc desc() { return {Kind::Str, {"str", Group::Object, 0}, 0, true, -1}; }
};
template <>
struct ParamTraits<Obj> {
    static constexpr ParamDesc desc() { return {Kind::Object, {"object", Group::Object, 0}, 0, true, -1}; }
};

// Declared type of a parameter as qualified names spell it
// ("const float[::1]", "long long[:, ::1]", "int").
std::string declared_type(const ParamDesc& d);

// ---------------------------------------------------------------------------
// Argument conversion (implemented in frame.cpp)

// Holds the buffers acquired for one call; releases them on destruction.
class ArgBuffers {
  public:
    ArgBuffers() = default;
    ArgBuffers(const ArgBuffers&) = delete;
    ArgBuffers& operator=(const ArgBuffers&) = delete;
    ~ArgBuffers();
    Py_buffer* next();  // storage for one more buffer (kept only if committed)
    void commit() { ++count_; }

  private:
    static constexpr int kMax = 24;
    Py_buffer buffers_[kMax];
    int count_ = 0;
};

// Acquires a view of `obj` for the descriptor; returns false with an
// exception set.  None gives the empty view.  With a parameter name, a
// non-empty buffer whose address is not a multiple of its element size is
// refused (ValueError naming the parameter); without one (only typing a
// buffer) the address is not looked at.
bool acquire_view(PyObject* obj, const ParamDesc& d, ArgBuffers& held, void** data, std::int64_t* shape,
                  const char* name = nullptr);

bool convert_u32(PyObject* obj, std::uint32_t* out);
bool convert_u64(PyObject* obj, std::uint64_t* out);
bool convert_i32(PyObject* obj, std::int32_t* out);
bool convert_i64(PyObject* obj, std::int64_t* out);
bool convert_f32(PyObject* obj, float* out);
bool convert_f64(PyObject* obj, double* out);
bool convert_flag(PyObject* obj, bool* out);
bool check_exact_type(PyObject* obj, PyTypeObject* type, const char* param);

// Substitutes slot markers by the variant's member types.
template <class T, class... Ms>
struct subst {
    using type = T;
};
template <int K, class... Ms>
struct subst<SlotMark<K>, Ms...> {
    using type = std::tuple_element_t<K, std::tuple<Ms...>>;
};

template <class P>
struct Converter;

template <class T, int N>
struct Converter<In<T, N>> {
    using type = View<const storage_t<T>, N>;
    static bool convert(PyObject* o, type& out, ArgBuffers& held, const char* name) {
        constexpr ParamDesc d = ParamTraits<In<T, N>>::desc();
        void* data = nullptr;
        if (!acquire_view(o, d, held, &data, out.shape, name)) return false;
        out.ptr = static_cast<const storage_t<T>*>(data);
        return true;
    }
};
template <class T, int N>
struct Converter<Out<T, N>> {
    using type = View<storage_t<T>, N>;
    static bool convert(PyObject* o, type& out, ArgBuffers& held, const char* name) {
        constexpr ParamDesc d = ParamTraits<Out<T, N>>::desc();
        void* data = nullptr;
        if (!acquire_view(o, d, held, &data, out.shape, name)) return false;
        out.ptr = static_cast<storage_t<T>*>(data);
        return true;
    }
};
template <class T>
struct Converter<Val<T>> {
    using type = T;
    static bool convert(PyObject* o, type& out, ArgBuffers&, const char*) {
        if constexpr (std::is_same_v<T, std::uint32_t>) return convert_u32(o, &out);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return convert_u64(o, &out);
        else if constexpr (std::is_same_v<T, std::int32_t>) return convert_i32(o, &out);
        else if constexpr (std::is_same_v<T, std::int64_t>) return convert_i64(o, &out);
        else if constexpr (std::is_same_v<T, float>) return convert_f32(o, &out);
        else if constexpr (std::is_same_v<T, double>) return convert_f64(o, &out);
        else if constexpr (std::is_same_v<T, bool>) return convert_flag(o, &out);
        else static_assert(sizeof(T) == 0, "unsupported scalar type");
    }
};
template <>
struct Converter<ListArg> {
    using type = PyObject*;
    static bool convert(PyObject* o, type& out, ArgBuffers&, const char* name) {
        out = o;
        return check_exact_type(o, &PyList_Type, name);
    }
};
template <>
struct Converter<StrArg> {
    using type = PyObject*;
    static bool convert(PyObject* o, type& out, ArgBuffers&, const char* name) {
        out = o;
        return check_exact_type(o, &PyUnicode_Type, name);
    }
};
template <>
struct Converter<Obj> {
    using type = PyObject*;
    static bool convert(PyObject* o, type& out, ArgBuffers&, const char*) {
        out = o;
        return true;
    }
};

template <class P, class... Ms>
struct bind_param;
template <class T, int N, class... Ms>
struct bind_param<In<T, N>, Ms...> {
    using type = In<typename subst<T, Ms...>::type, N>;
};
template <class T, int N, class... Ms>
struct bind_param<Out<T, N>, Ms...> {
    using type = Out<typename subst<T, Ms...>::type, N>;
};
template <class T, class... Ms>
struct bind_param<Val<T>, Ms...> {
    using type = Val<typename subst<T, Ms...>::type>;
};
template <class... Ms>
struct bind_param<ListArg, Ms...> {
    using type = ListArg;
};
template <class... Ms>
struct bind_param<StrArg, Ms...> {
    using type = StrArg;
};
template <class... Ms>
struct bind_param<Obj, Ms...> {
    using type = Obj;
};

// ---------------------------------------------------------------------------
// Function descriptions

struct FunctionDesc;

// Runs one variant: parsed arguments in parameter order (borrowed).
using VariantCall = PyObject* (*)(PyObject* const* values);

struct VariantDesc {
    std::string key;
    std::string qualname;
    VariantCall call;
    std::vector<ElemInfo> words;  // one per slot
};

struct SlotDesc {
    int first_param;
    int ndim;
    std::vector<ElemInfo> members;
};

struct FunctionDesc {
    const char* name;
    std::vector<const char*> params;
    std::vector<ParamDesc> param_descs;  // with slot members left open
    std::vector<SlotDesc> slots;
    std::vector<VariantDesc> variants;
};

namespace detail {

template <class Fn, class SigT, class... Ms>
struct Invoker;

template <class Fn, class... P, class... Ms>
struct Invoker<Fn, Sig<P...>, Ms...> {
    template <std::size_t... I>
    static PyObject* run(PyObject* const* values, std::index_sequence<I...>) {
        ArgBuffers held;
        std::tuple<typename Converter<typename bind_param<P, Ms...>::type>::type...> args{};
        bool ok = true;
        // Convert in parameter order, list parameters last (their type is
        // checked once every other argument has been converted); stop at the
        // first failure.
        ((ok = ok && (std::is_same_v<P, ListArg> ||
                      Converter<typename bind_param<P, Ms...>::type>::convert(values[I], std::get<I>(args), held,
                                                                              Fn::params[I]))),
         ...);
        ((ok = ok && (!std::is_same_v<P, ListArg> ||
                      Converter<typename bind_param<P, Ms...>::type>::convert(values[I], std::get<I>(args), held,
                                                                              Fn::params[I]))),
         ...);
        if (!ok) return nullptr;
        try {
            using R = decltype(Fn::template run<Ms...>(std::get<I>(args)...));
            if constexpr (std::is_void_v<R>) {
                Fn::template run<Ms...>(std::get<I>(args)...);
                Py_RETURN_NONE;
            } else {
                return Fn::template run<Ms...>(std::get<I>(args)...);
            }
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }
    static PyObject* call(PyObject* const* values) { return run(values, std::index_sequence_for<P...>{}); }
};

// Parameter descriptions with slot markers.
template <class SigT>
struct sig_descs;
template <class... P>
struct sig_descs<Sig<P...>> {
    static std::vector<ParamDesc> get() { return {ParamTraits<P>::desc()...}; }
    static constexpr std::size_t size = sizeof...(P);
};

template <class Fn, class Seq>
struct marked_sig;
template <class Fn, int... K>
struct marked_sig<Fn, std::integer_sequence<int, K...>> {
    using type = typename Fn::template signature<SlotMark<K>...>;
};

template <class SlotList>
struct slot_count;
template <class... S>
struct slot_count<Slots<S...>> {
    static constexpr int value = sizeof...(S);
};

template <class TypesT>
struct type_list_infos;
template <class... T>
struct type_list_infos<Types<T...>> {
    static std::vector<ElemInfo> get() { return {elem_info<T>()...}; }
};

// Variant enumeration: cartesian product of the slots, first slot major.
template <class Fn, class Chosen, class Rest>
struct enumerate;

template <class Fn, class... Ms>
struct enumerate<Fn, Types<Ms...>, Slots<>> {
    static void add(FunctionDesc& d) {
        using S = typename Fn::template signature<Ms...>;
        VariantDesc v;
        if constexpr (sizeof...(Ms) > 0) v.words = {elem_info<Ms>()...};
        for (std::size_t i = 0; i < v.words.size(); ++i) {
            if (i) v.key += "|";
            v.key += v.words[i].word;
        }
        v.call = &Invoker<Fn, S, Ms...>::call;
        d.variants.push_back(std::move(v));
    }
};

template <class Fn, class... Ms, class... Heads, class... Tail>
struct enumerate<Fn, Types<Ms...>, Slots<Types<Heads...>, Tail...>> {
    static void add(FunctionDesc& d) { (enumerate<Fn, Types<Ms..., Heads>, Slots<Tail...>>::add(d), ...); }
};

}  // namespace detail

template <class Fn>
FunctionDesc describe();

// ---------------------------------------------------------------------------
// Module definition

struct CImport {
    const char* name;
    const char* signature;
    void** slot;
};

// Binds entries of a provider's `__capi__` table (see binding messages).
int import_c_functions(const char* provider, const char* table_attr, std::initializer_list<CImport> entries);
// Binds entries of the corekit of this module's own level.
int import_corekit_functions(std::initializer_list<CImport> entries);

// `from <from> import <name>` (or `import <from>` when name is null) into the
// module attribute `attr`; a missing name raises ImportError
// "cannot import name <name>".  Returns -1 with an exception set on failure.
int import_attribute(PyObject* module, const char* attr, const char* from, const char* name);

using Hook = int (*)(PyObject* module);

struct ModuleSpec {
    const char* short_name;
    Hook bind;
    Hook statements;
    std::vector<FunctionDesc> functions;
};

PyObject* module_init(ModuleSpec* spec);

// The module's full name ("kelvo.x86_64_v2.corekit") and dictionary.
const char* module_full_name() noexcept;
PyObject* module_dict() noexcept;

// Adds a traceback entry named `function` to the pending exception.
void add_traceback(const char* function, int line = 1);

}  // namespace kf

#include "frame/binding_impl.hpp"

#define KF_STR2(x) #x
#define KF_STR(x) KF_STR2(x)

// Defines the module's initialisation.  The entry point PyInit_<NAME> itself
// lives in frame/entry.cpp, compiled for the baseline instruction set: it
// checks this CPU for the instructions of the module's level and only then
// calls level_module_init.  No code of the level may run before that check,
// so the module's description is built on that first call (a namespace-scope
// object would be built by a static initialiser when the library is loaded).
#ifdef KELVO_MODULE_NAME
#define KF_MODULE_NAME_CHECK(NAME) \
    static_assert(std::string_view(#NAME) == KELVO_MODULE_NAME, "KF_MODULE names another module than the build");
#else
#define KF_MODULE_NAME_CHECK(NAME)
#endif
#define KF_MODULE(NAME, BIND, STATEMENTS, ...)                                                       \
    KF_MODULE_NAME_CHECK(NAME)                                                                       \
    PyObject* kf::level_module_init() {                                                              \
        static kf::ModuleSpec spec{#NAME, BIND, STATEMENTS, kf::describe_all<__VA_ARGS__>()};        \
        return kf::module_init(&spec);                                                               \
    }
