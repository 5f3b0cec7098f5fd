// Template parts of the module description (included by binding.hpp).
#pragma once

namespace kf {

// Builds the runtime FunctionDesc of a declared function struct. The signature is instantiated
// once with SlotMark placeholders, which shows what parameters depend on what slot, and then once
// per combination of member types, which gives the callable variants. describe_all gathers the
// results for the initialiser that KF_MODULE defines.
template <class Fn>
FunctionDesc describe() {
    FunctionDesc d;
    d.name = Fn::name;
    for (const char* p : Fn::params) d.params.push_back(p);
    constexpr int nslots = detail::slot_count<typename Fn::slots>::value;
    using Marked = typename detail::marked_sig<Fn, std::make_integer_sequence<int, nslots>>::type;
    d.param_descs = detail::sig_descs<Marked>::get();
    static_assert(detail::sig_descs<Marked>::size == std::size(Fn::params),
                  "parameter names and parameter specs differ in number");
    [&]<class... S>(Slots<S...>*) {
        (d.slots.push_back(SlotDesc{-1, 0, detail::type_list_infos<S>::get()}), ...);
    }(static_cast<typename Fn::slots*>(nullptr));
    // The first parameter marked with slot k represents it; a slot that no parameter uses keeps
    // first_param -1.
    for (int k = 0; k < nslots; ++k) {
        for (std::size_t p = 0; p < d.param_descs.size(); ++p) {
            if (d.param_descs[p].slot == k) {
                d.slots[k].first_param = static_cast<int>(p);
                d.slots[k].ndim = d.param_descs[p].ndim;
                break;
            }
        }
    }
    detail::enumerate<Fn, Types<>, typename Fn::slots>::add(d);
    // Qualified names of variants: the declared types of the parameters that
    // depend on a slot, in parameter order.
    if (nslots > 0) {
        // A slot shared by two parameters is spelled twice, once per parameter, as in f[const
        // float[::1],float[::1]].
        for (auto& v : d.variants) {
            std::string q = std::string(d.name) + "[";
            bool first = true;
            for (const auto& pd : d.param_descs) {
                if (pd.slot < 0) continue;
                ParamDesc concrete = pd;
                concrete.elem = v.words[pd.slot];
                if (!first) q += ",";
                q += declared_type(concrete);
                first = false;
            }
            v.qualname = q + "]";
        }
    } else {
        // With no slots, enumerate adds exactly one variant, with an empty key, so index 0 exists.
        d.variants[0].qualname = d.name;
    }
    return d;
}

template <class... Fns>
std::vector<FunctionDesc> describe_all() {
    return {describe<Fns>()...};
}

}  // namespace kf
