// Spec definitions and form texts both come from the server (and forms
// from users' editors).  Input: a definition, a zero byte, then a form; an
// input without a zero byte is a form under a fixed client definition.
// Encoding a decoded definition must be stable, and every store must take
// whatever the lexer hands it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/spec.h"
#include "client/specdata.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace {

const char clientDef[] =
    "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;"
    "Owner;code:304;seq:3;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
    "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
    "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
    "Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;fmt:C;;"
    "Triggers;code:551;type:wlist;words:4;len:64;opt:default;z;;"
    "Blob;code:320;type:bulk;;View;code:311;type:wlist;words:2;len:64;;";

// Words kept per field and index, so the base store's split and join run.
class WordStore : public SpecData {
public:
    int Get(SpecElem *sd, int x, const char *wv[], const char **) override {
        auto it = values.find({sd, x});
        if (it == values.end()) return 0;
        int n = 0;
        for (const std::string &w : it->second)
            if (n < MaxWords) wv[n++] = w.c_str();
        wv[n] = nullptr;
        return n;
    }
    void Set(SpecElem *sd, int x, const char *wv[], Error *) override {
        std::vector<std::string> &w = values[{sd, x}];
        w.clear();
        for (int i = 0; wv[i]; ++i) w.push_back(wv[i]);
    }
    std::map<std::pair<SpecElem *, int>, std::vector<std::string>> values;
};

void RoundTrip(Spec &spec, const char *form, int validate) {
    Error e;
    SpecDataTable table;
    spec.Parse(form, &table, &e, validate);
    StrBuf text;
    spec.Format(&table, &text);
    Error e2;
    SpecDataTable again;
    spec.Parse(text.Text(), &again, &e2, validate);
    StrBuf copy;
    spec.Format(&again, &copy);

    Error e3;
    WordStore words;
    spec.Parse(form, &words, &e3, validate);
    spec.Format(&words, &text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t zero = input.find('\0');
    std::string def = zero == std::string::npos ? clientDef : input.substr(0, zero);
    std::string form = zero == std::string::npos ? input : input.substr(zero + 1);

    Error e;
    Spec spec(def.c_str(), "# comment\n", &e);
    StrBuf encoded;
    spec.Encode(&encoded);
    Error e2;
    Spec again(encoded.Text(), "", &e2);
    StrBuf encodedAgain;
    again.Encode(&encodedAgain);
    if (e2.Test() || again.Count() != spec.Count() || encoded != encodedAgain)
        __builtin_trap();

    for (int i = 0; i < spec.Count(); ++i) {
        StrBuf v(form.c_str());
        spec.Get(i)->CheckValue(v);
        spec.Get(i)->GetPreset(StrPtr(form.c_str()), v);
    }
    RoundTrip(spec, form.c_str(), 0);
    RoundTrip(spec, form.c_str(), 1);
    return 0;
}
