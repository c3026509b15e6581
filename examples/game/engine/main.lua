-- The stand-in engine's own start-up script for the demo game: it loads one XML file the
-- way the engine does (through the base mod's Wren tweaker), opens an asset that Wren supplies,
-- and reports each frame.
print("engine: main script running")
local received = Engine.parse_xml("settings/demo", "xml", "<settings><volume value='7'/></settings>")
print("engine: the XML parser received " .. received)
print("engine: greetings/hello.txt holds: " .. tostring(DB:open("txt", "greetings/hello")))

function engine_update(frame)
  print("engine: frame " .. frame)
end
