-- Prints a greeting once the server runs and answers the console command "hello".
function main()
	Wait(1000)
	print("the server has been running for a second")
end

SetCommand("hello", function(name)
	print("hello, " .. (name or "world") .. "!")
end, false, "Usage: hello [name]\nGreets someone.")
