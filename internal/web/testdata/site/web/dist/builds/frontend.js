console.log("plain frontend");
