-- Helpers of the cURL modules.
local utils = {}

-- Answers the results of a core method, with the core handle itself
-- replaced by its wrapper so that calls chain on the wrapper.
local function rewrap(self, handle, first, ...)
  if first == handle then
    return self, ...
  end
  return first, ...
end

-- A wrapper method that calls the core handle's method of that name.
function utils.delegate(name)
  return function(self, ...)
    local handle = self._handle
    return rewrap(self, handle, handle[name](handle, ...))
  end
end

-- Copies the constants (upper-case names) of a core module into dst.
function utils.import_constants(dst, src)
  for k, v in pairs(src) do
    if type(k) == "string" and k:match("^[A-Z]") then
      dst[k] = v
    end
  end
  return dst
end

return utils
