-- HTTP transfers for scripts: easy handles whose failures raise errors.
return require("cURL.impl.cURL")(require("lcurl"))
