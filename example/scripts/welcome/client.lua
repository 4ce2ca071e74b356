-- Runs in the game client, not on the server: it is sent to every player who
-- joins. It says hello to the server and prints the server's answer.
RegisterNetworkEventHandler("welcome:reply", function(text, hz)
	print(text .. " (the server runs at " .. hz .. " ticks per second)")
end)

SendNetworkEvent("welcome:hello", "hi from the client")
