#!/bin/sh
echo "Programa de prueba"
