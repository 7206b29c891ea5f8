-- HTTP transfers for scripts: easy handles whose failures answer nil and
-- the error object.
return require("cURL.impl.cURL")(require("lcurl.safe"))
