-- Prints a greeting once the server runs, answers the console command "hello"
-- and answers the "welcome:hello" network event that client.lua sends.
function main()
	Wait(1000)
	print("the server has been running for a second")
end

SetCommand("hello", function(name)
	print("hello, " .. (name or "world") .. "!")
end, false, "Usage: hello [name]\nGreets someone.")

RegisterLocalEventHandler("PlayerConnected", function(player)
	print(GetPlayerName(player) .. " is in game")
end)

-- A client's answer: its handle first, then what the client sent.
RegisterNetworkEventHandler("welcome:hello", function(player, greeting)
	print(GetPlayerName(player) .. " says: " .. tostring(greeting))
	SendNetworkEvent(player, "welcome:reply", "hello, " .. GetPlayerName(player) .. "!", GetServerHz())
end)
