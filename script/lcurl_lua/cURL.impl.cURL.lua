-- The cURL module over a core module ("lcurl" or "lcurl.safe"): easy
-- handles that take their callbacks in perform{...} and forward every
-- other method to the core handle.
local utils = require("cURL.utils")

return function(core)
  local cURL = utils.import_constants({}, core)
  cURL.version = core.version
  cURL.error = core.error

  local Easy = {}
  local meta = {}

  function meta.__index(self, name)
    local method = Easy[name]
    if method == nil and type(name) == "string" then
      -- Any method the core handle has, made once per name.
      if type(rawget(self, "_handle")[name]) == "function" then
        method = utils.delegate(name)
        Easy[name] = method
      end
    end
    return method
  end

  function meta.__tostring(self)
    return "cURL easy (" .. tostring(self._handle) .. ")"
  end

  -- perform{writefunction = f, headerfunction = g, readfunction = h, ...}:
  -- sets the options of the table, then runs the transfer.  Answers the
  -- handle; the safe module answers nil and the error on a failure.
  function Easy:perform(options)
    local handle = self._handle
    if options ~= nil then
      local ok, err = handle:setopt(options)
      if not ok then
        return nil, err
      end
    end
    local ok, err = handle:perform()
    if not ok then
      return nil, err
    end
    return self
  end

  -- The core handle under this one.
  function Easy:handle()
    return self._handle
  end

  -- easy{url = ..., httpheader = {...}, ...}
  function cURL.easy(options)
    local handle, err = core.easy(options)
    if not handle then
      return nil, err
    end
    return setmetatable({ _handle = handle }, meta)
  end

  return cURL
end
