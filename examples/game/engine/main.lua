-- The stand-in engine's own start-up script for the demo game: it loads one XML file the
-- way the engine does and reports each frame.
print("engine: main script running")
local received = Engine.parse_xml("settings/demo", "xml", "<settings><volume value='7'/></settings>")
print("engine: the XML parser received " .. #received .. " bytes")

function engine_update(frame)
  print("engine: frame " .. frame)
end
