import "./cycle_a" for A
var B = "b:%(A)"
